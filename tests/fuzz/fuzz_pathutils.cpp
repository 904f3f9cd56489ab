// Path resolution over random folder trees and file listings built as the
// MTP library builds them. Besides not crashing: a folder path resolves
// exactly when some folder has that full path (letter case ignored), and to
// the id of such a folder.
#include "kxpathutils.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

const uint32_t kNotFound = 0xFFFFFFFFu;

struct Built
{
    std::vector<LIBMTP_folder_t *> folders;
    std::vector<std::string> fullPaths; // by index into folders
    LIBMTP_folder_t *root = nullptr;
    LIBMTP_file_t *files = nullptr;

    ~Built()
    {
        LIBMTP_destroy_folder_t(root);
        while (files) {
            LIBMTP_file_t *next = files->next;
            LIBMTP_destroy_file_t(files);
            files = next;
        }
    }
};

char *nameFrom(FuzzedDataProvider &in)
{
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
        return nullptr; // the library leaves names null at times
    const std::string name = in.ConsumeRandomLengthString(12);
    return strdup(name.c_str());
}

void build(FuzzedDataProvider &in, Built &b)
{
    const int nFolders = in.ConsumeIntegralInRange<int>(0, 48);
    for (int i = 0; i < nFolders; ++i) {
        LIBMTP_folder_t *f = LIBMTP_new_folder_t();
        // 0xFFFFFFFF names no object in MTP; the library never lists it.
        f->folder_id = in.ConsumeIntegralInRange<uint32_t>(0, kNotFound - 1);
        f->storage_id = 0x00010001u;
        f->name = nameFrom(in);
        // The parent is an earlier folder or the root: always a tree.
        const int parent = in.ConsumeIntegralInRange<int>(-1, i - 1);
        std::string full = parent < 0 ? std::string() : b.fullPaths[size_t(parent)];
        full += '/';
        full += f->name ? f->name : "";
        LIBMTP_folder_t **slot = parent < 0 ? &b.root : &b.folders[size_t(parent)]->child;
        f->parent_id = parent < 0 ? 0 : b.folders[size_t(parent)]->folder_id;
        while (*slot)
            slot = &(*slot)->sibling;
        *slot = f;
        b.folders.push_back(f);
        b.fullPaths.push_back(full);
    }
    const int nFiles = in.ConsumeIntegralInRange<int>(0, 48);
    LIBMTP_file_t **tail = &b.files;
    for (int i = 0; i < nFiles; ++i) {
        LIBMTP_file_t *f = LIBMTP_new_file_t();
        f->item_id = in.ConsumeIntegral<uint32_t>();
        f->parent_id = b.folders.empty() || in.ConsumeBool()
            ? in.ConsumeIntegral<uint32_t>()
            : b.folders[in.ConsumeIntegralInRange<size_t>(0, b.folders.size() - 1)]->folder_id;
        f->filename = nameFrom(in);
        *tail = f;
        tail = &f->next;
    }
}

std::string pathFrom(FuzzedDataProvider &in, const Built &b)
{
    // Often a path that exists, with its letter case changed, a file name
    // added or the end cut; otherwise anything.
    if (!b.fullPaths.empty() && in.ConsumeBool()) {
        std::string p = b.fullPaths[in.ConsumeIntegralInRange<size_t>(0, b.fullPaths.size() - 1)];
        for (char &c : p)
            if (in.ConsumeBool())
                c = char(c ^ 0x20);
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 1: p += "/" + in.ConsumeRandomLengthString(8); break;
        case 2: p.resize(in.ConsumeIntegralInRange<size_t>(0, p.size())); break;
        default: break;
        }
        return p;
    }
    return in.ConsumeRandomLengthString(40);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Built b;
    build(in, b);
    for (int query = 0; query < 8 && in.remaining_bytes() > 0; ++query) {
        // The routines see the text up to its first NUL byte.
        const std::string path = pathFrom(in, b).c_str();

        const uint32_t id = lookup_folder_id(b.root, path.c_str(), "");
        bool exists = false, idMatches = false;
        for (size_t i = 0; i < b.folders.size(); ++i) {
            if (strcasecmp(b.fullPaths[i].c_str(), path.c_str()) == 0) {
                exists = true;
                idMatches = idMatches || b.folders[i]->folder_id == id;
            }
        }
        if (path == "/") {
            if (id != 0)
                abort();
        } else if (exists != (id != kNotFound) || (exists && !idMatches)) {
            abort(); // resolved to the wrong folder, or missed or invented one
        }

        const int item = parse_path(path.c_str(), b.files, b.root);
        if (!path.empty() && path[0] == '/' && item != -1) {
            bool known = false;
            for (LIBMTP_folder_t *f : b.folders)
                known = known || int(f->folder_id) == item;
            for (LIBMTP_file_t *f = b.files; f; f = f->next)
                known = known || int(f->item_id) == item;
            if (!known && !(path == "/" && item == 0))
                abort(); // an id of nothing on the device
        }
    }
    return 0;
}
