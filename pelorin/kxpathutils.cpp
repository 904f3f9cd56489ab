#include "kxpathutils.h"

#include <cstdlib>
#include <cstring>
#include <libgen.h> // POSIX dirname and basename (basename must not be the GNU one)
#include <string>
#include <strings.h>

namespace {
const uint32_t kNotFound = 0xFFFFFFFFu;
}

uint32_t lookup_folder_id(LIBMTP_folder_t *folder, const char *path, const char *parent)
{
    if (path == nullptr)
        return kNotFound;
    if (std::strcmp(path, "/") == 0)
        return 0;
    if (parent == nullptr)
        parent = "";
    // Siblings in a loop: only descending into a subtree nests a call, so the
    // depth follows the tree's depth, not the number of folders on a level.
    for (; folder != nullptr; folder = folder->sibling) {
        std::string current = parent;
        current += '/';
        current += folder->name ? folder->name : "";
        if (strcasecmp(path, current.c_str()) == 0)
            return folder->folder_id;
        // A plain prefix test: children of /scan are searched for /scanner
        // too, where none of them can match.
        if (strncasecmp(path, current.c_str(), current.size()) == 0) {
            const uint32_t ret = lookup_folder_id(folder->child, path, current.c_str());
            if (ret != kNotFound)
                return ret;
        }
    }
    return kNotFound;
}

int parse_path(const char *path, LIBMTP_file_t *files, LIBMTP_folder_t *folders)
{
    if (path == nullptr)
        return 0;
    if (path[0] == '/') {
        const uint32_t item_id = lookup_folder_id(folders, path, "");
        if (item_id != kNotFound)
            return static_cast<int>(item_id);
        // dirname and basename may change their argument: each gets a copy.
        char *dircopy = strdup(path);
        char *basecopy = strdup(path);
        if (dircopy == nullptr || basecopy == nullptr) {
            free(dircopy);
            free(basecopy);
            return -1;
        }
        const char *parent = dirname(dircopy);
        const char *filename = basename(basecopy);
        const uint32_t parent_id = lookup_folder_id(folders, parent, "");
        int result = -1;
        for (LIBMTP_file_t *file = files; file != nullptr; file = file->next) {
            if (file->parent_id == parent_id && file->filename != nullptr
                && strcasecmp(file->filename, filename) == 0) {
                result = static_cast<int>(file->item_id);
                break;
            }
        }
        free(dircopy);
        free(basecopy);
        return result;
    }
    // An id written as a number; cut to the 32 bits of an object id.
    const uint32_t id = static_cast<uint32_t>(std::strtoul(path, nullptr, 0));
    if (id != 0)
        return static_cast<int>(id);
    for (LIBMTP_file_t *file = files; file != nullptr; file = file->next)
        if (file->filename != nullptr && strcasecmp(file->filename, path) == 0)
            return static_cast<int>(file->item_id);
    return 0;
}
