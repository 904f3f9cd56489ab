#include "kxfiles.h"

#include "devicestate.h"
#include "kxutil.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Entry
{
    std::string path;
    uint32_t id;
    uint32_t parent;
    std::string size;
};

// One object a line whatever its name: a tab, a line end or a backslash in a
// name is written as \t, \n or \\.
std::string escaped(const char *name)
{
    std::string out;
    for (const char *c = name ? name : ""; *c != '\0'; ++c) {
        switch (*c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        default: out += *c;
        }
    }
    return out;
}

// Siblings in a loop, children by a nested call: the depth of the calls
// follows the depth of the tree.
void add_folders(const LIBMTP_folder_t *folder, const std::string &parentPath, std::vector<Entry> &out,
                 std::map<uint32_t, std::string> &folderPaths)
{
    for (; folder != nullptr; folder = folder->sibling) {
        const std::string path = parentPath + "/" + escaped(folder->name);
        out.push_back({path, folder->folder_id, folder->parent_id, "-"});
        folderPaths.emplace(folder->folder_id, path);
        add_folders(folder->child, path, out, folderPaths);
    }
}

// Byte order, but with "/" before every other byte, so that what a folder
// holds follows the folder (/a, /a/b, /a-b rather than /a, /a-b, /a/b).
bool path_before(const std::string &a, const std::string &b)
{
    const auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return key(x) < key(y); });
}

} // namespace

int files_function()
{
    if (!requireOpenDevice())
        return 1;
    std::vector<Entry> entries;
    std::map<uint32_t, std::string> folderPaths;
    add_folders(folders, "", entries, folderPaths);
    for (const LIBMTP_file_t *file = files; file != nullptr; file = file->next) {
        // A file whose folder is not in the tree has no device path that
        // resolves: "?/" before its name says so.
        std::string dir = "?";
        if (file->parent_id == 0)
            dir.clear();
        else if (folderPaths.count(file->parent_id))
            dir = folderPaths[file->parent_id];
        entries.push_back({dir + "/" + escaped(file->filename), file->item_id, file->parent_id,
                           std::to_string(file->filesize)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.path != b.path ? path_before(a.path, b.path) : a.id < b.id;
    });
    for (const Entry &e : entries)
        printf("%" PRIu32 "\t%" PRIu32 "\t%s\t%s\n", e.id, e.parent, e.size.c_str(), e.path.c_str());
    fflush(stdout);
    return 0;
}

// ---------------------------------------------------------------- console tool

void files_usage()
{
    fprintf(stderr, "files [<deviceid>]\n");
}

LIBMTP_mtpdevice_t *files_device(int argc, char **argv)
{
    if (argc == 1 || argc == 2)
        return console_device(argc == 2 ? argv[1] : nullptr);
    files_usage();
    return nullptr;
}

int files_command(int argc, char **argv)
{
    (void)argv; // a device number has been used to pick the device
    if (argc != 1 && argc != 2) {
        files_usage();
        return 0;
    }
    return files_function();
}
