// One fixed MTP session scenario, written as a transcript that does not depend
// on how the device numbers its objects: listing after opening, upload,
// download, delete, reopen, new folder, reopen. Built twice: against the
// simulated library (seeded from a folder) and against the real libmtp on the
// emulated USB device (whose store the caller seeded).
//   mtp_scenario_driver <seed dir> <work dir> <transcript>
#include <libmtp.h>
#ifdef DRIVER_ON_MTPSIM
#include "mtpsim.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

std::ofstream out;
LIBMTP_mtpdevice_t *dev = nullptr;

bool openPrinter()
{
    LIBMTP_raw_device_t *raw = nullptr;
    int n = 0;
    int rc = LIBMTP_Detect_Raw_Devices(&raw, &n);
    out << "detect " << rc << " devices " << n << "\n";
    for (int i = 0; i < n && !dev; ++i) {
        out << "device " << std::hex << raw[i].device_entry.vendor_id << ":" << raw[i].device_entry.product_id
            << std::dec << " names " << (raw[i].device_entry.vendor ? "set" : "null") << "\n";
        if (raw[i].device_entry.vendor_id == 0x2a5c)
            dev = LIBMTP_Open_Raw_Device(&raw[i]);
    }
    free(raw);
    out << "open " << (dev ? "ok" : "failed") << "\n";
    return dev != nullptr;
}

void release()
{
    if (dev)
        LIBMTP_Release_Device(dev);
    dev = nullptr;
}

void walk(const LIBMTP_folder_t *f, const std::string &base, std::map<uint32_t, std::string> &paths)
{
    for (; f; f = f->sibling) {
        const std::string p = base + "/" + (f->name ? f->name : "?");
        paths[f->folder_id] = p;
        walk(f->child, p, paths);
    }
}

// Folder and file paths with sizes, sorted by path; returns path -> id.
std::map<std::string, uint32_t> listing(const char *when)
{
    std::map<uint32_t, std::string> folderPaths;
    LIBMTP_folder_t *tree = LIBMTP_Get_Folder_List(dev);
    walk(tree, "", folderPaths);
    LIBMTP_destroy_folder_t(tree);
    std::set<std::string> lines;
    std::map<std::string, uint32_t> ids;
    for (const auto &[id, p] : folderPaths) {
        lines.insert("  folder " + p);
        ids[p] = id;
    }
    LIBMTP_file_t *f = LIBMTP_Get_Filelisting_With_Callback(dev, nullptr, nullptr);
    uint32_t lastId = 0;
    bool ascending = true;
    while (f) {
        std::string parent = f->parent_id == 0 ? "" : folderPaths.count(f->parent_id) ? folderPaths[f->parent_id] : "<lost>";
        const std::string p = parent + "/" + (f->filename ? f->filename : "?");
        // No file type: the responder reports every file as Undefined format,
        // the simulator types the files it loads by their extension.
        lines.insert("  file " + p + " " + std::to_string(f->filesize));
        ids[p] = f->item_id;
        ascending = ascending && f->item_id > lastId;
        lastId = f->item_id;
        LIBMTP_file_t *next = f->next;
        LIBMTP_destroy_file_t(f);
        f = next;
    }
    out << "listing " << when << (ascending ? "" : " (ids not ascending)") << "\n";
    for (const auto &l : lines)
        out << l << "\n";
    return ids;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: mtp_scenario_driver <seed dir> <work dir> <transcript>\n");
        return 2;
    }
    const std::string work = argv[2];
    out.open(argv[3], std::ios::trunc);
#ifdef DRIVER_ON_MTPSIM
    mtpsim::reset();
    const int d = mtpsim::attach();
    if (!mtpsim::loadTree(d, argv[1])) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 2;
    }
#else
    (void)argv[1]; // the emulated device serves a copy of it already
#endif
    LIBMTP_Init();
    if (!openPrinter())
        return 3;
    auto ids = listing("after open");

    // Upload across a packet boundary into /scan, then read it back.
    std::string data;
    for (int i = 0; i < 1537; ++i)
        data += static_cast<char>('a' + i % 26);
    {
        std::ofstream f(work + "/upload.txt", std::ios::binary);
        f << data;
    }
    LIBMTP_file_t *rec = LIBMTP_new_file_t();
    rec->filename = strdup("upload.txt");
    rec->filesize = data.size();
    rec->filetype = LIBMTP_FILETYPE_TEXT;
    rec->parent_id = ids["/scan"];
    rec->storage_id = dev->storage->id;
    int rc = LIBMTP_Send_File_From_File(dev, (work + "/upload.txt").c_str(), rec, nullptr, nullptr);
    out << "upload " << rc << " parent is /scan " << (rec->parent_id == ids["/scan"]) << "\n";
    const uint32_t uploaded = rec->item_id;
    LIBMTP_destroy_file_t(rec);
    ids = listing("after upload");
    rc = LIBMTP_Get_File_To_File(dev, uploaded, (work + "/back.txt").c_str(), nullptr, nullptr);
    out << "download " << rc << " same bytes " << (slurp(work + "/back.txt") == data) << "\n";

    rc = LIBMTP_Delete_Object(dev, ids["/scan/old.jpg"]);
    out << "delete " << rc << "\n";
    ids = listing("after delete");
    rc = LIBMTP_Delete_Object(dev, 0x7ffffff0u);
    out << "delete unknown " << rc << "\n";
    LIBMTP_Clear_Errorstack(dev);

    release();
    if (!openPrinter())
        return 3;
    ids = listing("after reopen");

    char name[] = "newdir";
    const uint32_t made = LIBMTP_Create_Folder(dev, name, ids["/scan"], dev->storage->id);
    out << "create folder " << (made != 0) << "\n";
    listing("after create folder");
    release();
    if (!openPrinter())
        return 3;
    listing("after second reopen");
    release();
    return 0;
}
