/*
 * Sends a local audio or video file to the open device as a tagged track, then files it in an
 * album when an album name is known. The command form turns options into heap copies and passes
 * them to sendtrack_function, which resolves the destination, checks the local file, asks for
 * absent tags unless quiet is set, and uploads. The album step must come after the upload, because
 * it stores the id that the track receives there. Destination lookup uses the global files and
 * folders, and every library call that reaches the device uses the global device.
 */
#include "kxsendtr.h"

#include "devicestate.h"
#include "kxpathutils.h"
#include "kxutil.h"

#include <libmtp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <libgen.h> // POSIX dirname and basename
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Size of an answer buffer with its closing NUL, so one answer holds at most 79 bytes.
const int kAnswerSize = 80;

// Asks one question on the console. Reads at most bufsz - 1 bytes: a longer
// line is cut and its rest answers the next question.
char *prompt(const char *prompt, char *buffer, size_t bufsz, int required)
{
    // When required is set, a blank line asks the question again; otherwise it comes back as an
    // empty string. The result points into buffer, past leading spaces and tabs, so it lives only
    // as long as buffer does. Null means end of input or a read error.
    for (;;) {
        printf("%s> ", prompt);
        fflush(stdout);
        if (fgets(buffer, static_cast<int>(bufsz), stdin) == nullptr) {
            if (ferror(stdin))
                perror("fgets");
            else
                fprintf(stderr, "EOF on stdin\n");
            return nullptr;
        }
        // There is no newline when the line was cut or the input ended without one; the text is
        // then used as read.
        char *end = strrchr(buffer, '\n');
        if (end != nullptr)
            *end = '\0';
        char *answer = buffer;
        while (*answer == ' ' || *answer == '\t')
            ++answer;
        if (*answer != '\0' || !required)
            return answer;
    }
}

// A text question: an empty answer or a failed read leaves the value absent.
void ask_text(const char *question, char *buffer, const char **value)
{
    // A value that is already given is kept and its question is not shown. An answer is not
    // copied: the value then points into buffer, so each text question needs a buffer of its own
    // that outlives the use of the tag.
    if (*value != nullptr)
        return;
    const char *answer = prompt(question, buffer, kAnswerSize, 0);
    if (answer != nullptr && answer[0] != '\0')
        *value = answer;
}

// Zero stands for an absent number, both on entry and as the result of an empty answer, a failed
// read or text without leading digits. The answer is converted at once, so several questions can
// share one buffer. Only the low 16 bits are kept: 70000 becomes 4464.
void ask_number(const char *question, char *buffer, uint16_t *value)
{
    if (*value != 0)
        return;
    const char *answer = prompt(question, buffer, kAnswerSize, 0);
    *value = answer ? static_cast<uint16_t>(strtoul(answer, nullptr, 10)) : 0;
}

// Decides what may be sent as a track: the listed audio and video types. Images, documents and
// unknown types fall to the default and are refused.
bool is_track_type(LIBMTP_filetype_t type)
{
    switch (type) {
    case LIBMTP_FILETYPE_WAV:
    case LIBMTP_FILETYPE_MP3:
    case LIBMTP_FILETYPE_MP2:
    case LIBMTP_FILETYPE_WMA:
    case LIBMTP_FILETYPE_OGG:
    case LIBMTP_FILETYPE_FLAC:
    case LIBMTP_FILETYPE_AAC:
    case LIBMTP_FILETYPE_M4A:
    case LIBMTP_FILETYPE_AUDIBLE:
    case LIBMTP_FILETYPE_UNDEF_AUDIO:
    case LIBMTP_FILETYPE_WMV:
    case LIBMTP_FILETYPE_AVI:
    case LIBMTP_FILETYPE_MPEG:
    case LIBMTP_FILETYPE_UNDEF_VIDEO:
    case LIBMTP_FILETYPE_MP4:
    case LIBMTP_FILETYPE_ASF:
    case LIBMTP_FILETYPE_QT:
        return true;
    default:
        return false;
    }
}

// Absent texts never match, not even another absent one.
bool same_text(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// The library frees one album record per call.
void destroy_album_list(LIBMTP_album_t *albums)
{
    while (albums != nullptr) {
        // The link is read before the record that holds it is freed.
        LIBMTP_album_t *next = albums->next;
        LIBMTP_destroy_album_t(albums);
        albums = next;
    }
}

const int kAllocFailed = -1000; // not a result the library gives

// Files the track into the matching album of the list, or into a new one.
// Returns the library's result, or kAllocFailed when no id list could be made.
int update_or_create_album(LIBMTP_album_t *albums, LIBMTP_album_t *albuminfo, LIBMTP_track_t *trackmeta)
{
    LIBMTP_album_t *found = nullptr;

    // The last album of that name by the same artist or composer wins.
    for (LIBMTP_album_t *a = albums; a != nullptr; a = a->next) {
        // The name must match together with at least one of artist and composer. If two albums are
        // called "Live", the artist of the new track picks the right one.
        if (same_text(a->name, albuminfo->name)
            && (same_text(a->artist, albuminfo->artist) || same_text(a->composer, albuminfo->composer)))
            found = a;
    }
    // The second pass accepts the name alone, so a track by a guest artist still joins the
    // existing album. Here too the last match wins.
    if (found == nullptr) {
        printf("Could not find Album. Retrying with only Album name\n");
        for (LIBMTP_album_t *a = albums; a != nullptr; a = a->next) {
            if (same_text(a->name, albuminfo->name))
                found = a;
        }
    }

    if (found != nullptr) {
        // A missing id list counts as empty whatever no_tracks says, so the copy below never reads
        // from null.
        const uint32_t old = found->tracks != nullptr ? found->no_tracks : 0;
        uint32_t *tracks = static_cast<uint32_t *>(malloc((size_t(old) + 1) * sizeof(uint32_t)));
        printf("Album \"%s\" found: updating...\n", found->name);
        // The largest 32-bit count is refused as well, since adding one would wrap no_tracks to 0.
        if (tracks == nullptr || old == 0xFFFFFFFFu) {
            free(tracks);
            return kAllocFailed;
        }
        // The new id goes behind the old ones: {7, 9} with track 12 becomes {7, 9, 12} and
        // no_tracks 3. The old list is freed only after the copy, and the new one then belongs to
        // the album record, which destroy_album_list releases.
        if (old > 0)
            memcpy(tracks, found->tracks, old * sizeof(uint32_t));
        tracks[old] = trackmeta->item_id;
        free(found->tracks);
        found->tracks = tracks;
        found->no_tracks = old + 1;
        fflush(stdout);
        return LIBMTP_Update_Album(device, found);
    }
    uint32_t *tracks = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (tracks == nullptr)
        return kAllocFailed;
    // The new album starts with this track alone. The list must come from malloc, because
    // albuminfo takes it over and the library frees it with the record.
    tracks[0] = trackmeta->item_id;
    free(albuminfo->tracks);
    albuminfo->tracks = tracks;
    albuminfo->no_tracks = 1;
    // The album is created on the storage that was set for the track.
    albuminfo->storage_id = trackmeta->storage_id;
    printf("Album doesn't exist: creating...\n");
    fflush(stdout);
    return LIBMTP_Create_New_Album(device, albuminfo);
}

int add_track_to_album(LIBMTP_album_t *albuminfo, LIBMTP_track_t *trackmeta)
{
    // A null list, from a device without albums or a failed call, simply matches nothing and leads
    // to a new album.
    LIBMTP_album_t *albums = LIBMTP_Get_Album_List(device);
    const int ret = update_or_create_album(albums, albuminfo, trackmeta);
    destroy_album_list(albums);
    // kAllocFailed is tested apart from library errors: no library call failed here, so there is
    // no error stack to report, and the caller gets a plain 1.
    if (ret == kAllocFailed) {
        printf("failed malloc in add_track_to_album()\n");
        fflush(stdout);
        return 1;
    }
    if (ret != 0) {
        printf("Error creating or updating album.\n");
        printf("(This could be due to that your device does not support albums.)\n");
        fflush(stdout);
        dump_errorstack();
    } else {
        printf("success!\n");
        fflush(stdout);
    }
    return ret;
}

} // namespace

// Returns 0 when the track was sent and any album step worked, 1 for most failures, -1 when the
// storage query fails, and otherwise the library's result from the album step. The text arguments
// may be null, except the two paths; they stay the caller's, since the records get duplicates.
int sendtrack_function(const char *from_path, const char *to_path, const char *partist,
                       const char *palbumartist, const char *ptitle, const char *pgenre,
                       const char *palbum, const char *pcomposer, uint16_t tracknum,
                       uint16_t length, uint16_t year, uint32_t storageid, uint16_t quiet)
{
    printf("Sending track %s to %s\n", from_path, to_path);
    fflush(stdout);
    if (!requireOpenDevice())
        return 1;

    // dirname and basename may change their argument: each gets its own copy.
    std::string dirCopy(to_path);
    std::string nameCopy(to_path);
    // The destination names the new file itself, so its directory part gives the parent.
    // "/Music/song.mp3" splits into "/Music" and "song.mp3"; "/song.mp3" gives "/", which resolves
    // to the root id 0.
    const int parent_id = parse_path(dirname(&dirCopy[0]), files, folders);
    if (parent_id == -1) {
        printf("Parent folder could not be found, skipping\n");
        fflush(stdout);
        return 1;
    }
    // This pointer may lie inside nameCopy, which therefore has to live until the name is
    // duplicated into trackmeta.
    const char *filename = basename(&nameCopy[0]);

    struct stat sb;
    if (stat(from_path, &sb) == -1) {
        fprintf(stderr, "%s: ", from_path);
        perror("stat");
        return 1;
    }
    // Directories, pipes and devices are refused, as st_size gives the upload length only for a
    // regular file.
    if (!S_ISREG(sb.st_mode)) {
        fprintf(stderr, "%s: not a regular file, skipping\n", from_path);
        return 1;
    }

    LIBMTP_track_t *trackmeta = LIBMTP_new_track_t();
    // The type comes from the local path's extension; the extension in the destination plays no
    // part.
    trackmeta->filetype = find_filetype(from_path);
    const char *codec = LIBMTP_Get_Filetype_Description(trackmeta->filetype);
    if (!is_track_type(trackmeta->filetype)) {
        printf("Not a valid track codec: \"%s\"\n", codec);
        fflush(stdout);
        LIBMTP_destroy_track_t(trackmeta);
        return 1;
    }
    LIBMTP_album_t *albuminfo = LIBMTP_new_album_t();

    // The text answers stay in these buffers and the tag pointers refer to them, so they are
    // declared outside the block that asks. The three number questions share numberbuf.
    char titlebuf[kAnswerSize];
    char albumbuf[kAnswerSize];
    char albumartistbuf[kAnswerSize];
    char artistbuf[kAnswerSize];
    char composerbuf[kAnswerSize];
    char genrebuf[kAnswerSize];
    char numberbuf[kAnswerSize];
    if (!quiet) {
        ask_text("Title", titlebuf, &ptitle);
        ask_text("Album", albumbuf, &palbum);
        ask_text("Album artist", albumartistbuf, &palbumartist);
        ask_text("Artist", artistbuf, &partist);
        ask_text("Writer or Composer", composerbuf, &pcomposer);
        ask_text("Genre", genrebuf, &pgenre);
        ask_number("Track number", numberbuf, &tracknum);
        ask_number("Year", numberbuf, &year);
        ask_number("Length", numberbuf, &length);
    }

    printf("Sending track:\n");
    printf("Codec:     %s\n", codec);
    if (ptitle) {
        printf("Title:     %s\n", ptitle);
        // The record's strings are freed with it by the library, so each must be a heap duplicate,
        // never the caller's pointer or an answer buffer.
        trackmeta->title = strdup(ptitle);
    }
    if (palbum) {
        printf("Album:     %s\n", palbum);
        trackmeta->album = strdup(palbum);
        albuminfo->name = strdup(palbum);
    }
    if (palbumartist) {
        printf("Album artist:    %s\n", palbumartist);
        albuminfo->artist = strdup(palbumartist);
    }
    if (partist) {
        printf("Artist:    %s\n", partist);
        trackmeta->artist = strdup(partist);
        // The track artist stands in for the album only when no album artist is given. Setting the
        // field in both cases would lose the first duplicate.
        if (!palbumartist)
            albuminfo->artist = strdup(partist);
    }
    if (pcomposer) {
        printf("Writer or Composer:    %s\n", pcomposer);
        trackmeta->composer = strdup(pcomposer);
        albuminfo->composer = strdup(pcomposer);
    }
    if (pgenre) {
        printf("Genre:     %s\n", pgenre);
        trackmeta->genre = strdup(pgenre);
        albuminfo->genre = strdup(pgenre);
    }
    if (year) {
        char date[20];
        // Only the year is known, so the date is set to midnight on 1 January: 2021 gives
        // "20210101T0000.0". Even a five-digit year needs just 17 bytes with its NUL, so it fits.
        snprintf(date, sizeof date, "%4d0101T0000.0", year);
        printf("Year:      %d\n", year);
        trackmeta->date = strdup(date);
    }
    if (tracknum) {
        printf("Track no:  %d\n", tracknum);
        trackmeta->tracknumber = tracknum;
    }
    if (length) {
        printf("Length:    %d\n", length);
        // Seconds become the milliseconds the library expects: 240 gives 240000. The product is
        // formed in 32 bits, where even 65535 seconds fit.
        trackmeta->duration = uint32_t(length) * 1000;
    }
    trackmeta->filename = strdup(filename);
    trackmeta->filesize = static_cast<uint64_t>(sb.st_size);
    trackmeta->parent_id = static_cast<uint32_t>(parent_id);
    fflush(stdout);

    // This call also refreshes the device->storage list that the loop below walks.
    if (LIBMTP_Get_Storage(device, 0) != 0) {
        // Fatal for the upload; the caller still releases the device.
        perror("LIBMTP_Get_Storage()");
        dump_errorstack();
        LIBMTP_destroy_album_t(albuminfo);
        LIBMTP_destroy_track_t(trackmeta);
        return -1;
    }

    // The search only finds a description to print. An id that is not in the list is still passed
    // on with the track.
    const char *storageName = nullptr;
    for (LIBMTP_devicestorage_t *s = device->storage; s != nullptr; s = s->next) {
        if (s->id == storageid) {
            storageName = s->StorageDescription;
            break;
        }
    }
    if (storageName != nullptr)
        printf("Storage ID: %s (%u)\n", storageName, storageid);
    else
        printf("Storage ID: %u\n", storageid);
    trackmeta->storage_id = storageid;

    printf("Sending track...\n");
    fflush(stdout);
    int ret = LIBMTP_Send_Track_From_File(device, from_path, trackmeta, progress, nullptr);
    printf("\n");
    if (ret != 0) {
        printf("Error sending track.\n");
        fflush(stdout);
        dump_errorstack();
        // Library error codes are folded into 1 once the error stack has been reported.
        ret = 1;
    } else {
        printf("New track ID: %d\n", static_cast<int>(trackmeta->item_id));
        fflush(stdout);
        // The track stays on the device even when the album step fails, but that step's result
        // becomes the result of the whole call.
        if (palbum)
            ret = add_track_to_album(albuminfo, trackmeta);
    }

    LIBMTP_destroy_album_t(albuminfo);
    LIBMTP_destroy_track_t(trackmeta);
    return ret;
}

// A colon marks an option that takes a value, so only q stands alone. The extern declaration in
// the header gives this constant external linkage; a plain namespace-scope const would be local to
// this file.
const char sendtrack_options[] = "qD:t:a:A:w:l:c:g:n:d:y:s:";

void sendtrack_usage()
{
    fprintf(stderr, "usage: sendtr [ -D debuglvl ] [ -q ]\n");
    fprintf(stderr, "-t <title> -a <artist> -A <Album artist> -w <writer or composer>\n");
    fprintf(stderr, "    -l <album> -c <codec> -g <genre> -n <track number> -y <year>\n");
    fprintf(stderr, "       -d <duration in seconds> -s <storage_id> <local path> <remote path>\n");
    fprintf(stderr, "(-q means the program will not ask for missing information.)\n");
}

namespace {

// Frees the earlier copy first, so an option given twice keeps its last value without a leak. The
// slot must start as null or hold a heap string.
void keep_option(char **slot, const char *value)
{
    free(*slot);
    *slot = strdup(value);
}

// Passing null for %s is undefined, so absent texts are printed as empty ones.
const char *text_or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

} // namespace

int sendtrack_command(int argc, char **argv)
{
    char *partist = nullptr;
    char *palbumartist = nullptr;
    char *ptitle = nullptr;
    char *pgenre = nullptr;
    char *pcodec = nullptr;
    char *palbum = nullptr;
    char *pcomposer = nullptr;
    uint16_t tracknum = 0;
    uint16_t length = 0;
    uint16_t year = 0;
    uint32_t storageid = 0;
    uint16_t quiet = 0;

    optind = 0; // a full restart of option reading, also for a second call
    int opt;
    // An unknown option or a missing value reaches the default case, which prints the usage;
    // reading then goes on with the next option.
    while ((opt = getopt(argc, argv, sendtrack_options)) != -1) {
        switch (opt) {
        case 'q':
            quiet = 1;
            break;
        case 'D':
            sendtrack_usage();
            break;
        case 't':
            keep_option(&ptitle, optarg);
            break;
        case 'a':
            keep_option(&partist, optarg);
            break;
        case 'A':
            keep_option(&palbumartist, optarg);
            break;
        case 'w':
            keep_option(&pcomposer, optarg);
            break;
        case 'l':
            keep_option(&palbum, optarg);
            break;
        case 'c':
            keep_option(&pcodec, optarg);
            break;
        case 'g':
            keep_option(&pgenre, optarg);
            break;
        case 'n':
            // Text without leading digits gives 0, which counts as absent, so the number is asked
            // for later unless -q is set.
            tracknum = static_cast<uint16_t>(strtol(optarg, nullptr, 10));
            break;
        case 'd':
            length = static_cast<uint16_t>(strtol(optarg, nullptr, 10));
            break;
        case 'y':
            year = static_cast<uint16_t>(strtol(optarg, nullptr, 10));
            break;
        case 's':
            // Base 0 accepts hexadecimal as well as decimal: 0x00010001 and 65537 name the same
            // storage.
            storageid = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
            break;
        default:
            sendtrack_usage();
            break;
        }
    }

    int ret = 0;
    // optind now stands at the first operand. For "sendtr -q a.mp3 /Music/a.mp3" argc is 4 and
    // optind 2, which leaves the two paths needed. Any other number prints the usage and returns
    // 0.
    if (argc - optind != 2) {
        printf("You need to pass a filename and destination.\n");
        fflush(stdout);
        sendtrack_usage();
    } else {
        const char *from = argv[optind];
        const char *to = argv[optind + 1];
        checklang();
        printf("%s,%s,%s,%s,%s,%s,%s,%s,%d,%d,%d,%u,%d\n", from, to, text_or_empty(partist),
               text_or_empty(palbumartist), text_or_empty(ptitle), text_or_empty(pgenre),
               text_or_empty(palbum), text_or_empty(pcomposer), tracknum, length, year, storageid,
               quiet);
        fflush(stdout);
        ret = sendtrack_function(from, to, partist, palbumartist, ptitle, pgenre, palbum, pcomposer,
                                 tracknum, length, year, storageid, quiet);
    }

    // The copies are freed only after the send, which works on these pointers. Options that were
    // not given are null, which free accepts.
    free(partist);
    free(palbumartist);
    free(ptitle);
    free(pgenre);
    free(pcodec);
    free(palbum);
    free(pcomposer);
    return ret;
}
