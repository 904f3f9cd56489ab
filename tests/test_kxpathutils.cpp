#include "kxpathutils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Hand-built folder trees and listings, shaped as the library returns them.
class Device
{
public:
    LIBMTP_folder_t *folder(LIBMTP_folder_t *parent, uint32_t id, const char *name)
    {
        folderNodes.push_back(LIBMTP_folder_t{});
        LIBMTP_folder_t *f = &folderNodes.back();
        f->folder_id = id;
        f->parent_id = parent ? parent->folder_id : 0;
        f->name = keep(name);
        LIBMTP_folder_t **slot = parent ? &parent->child : &tree;
        while (*slot)
            slot = &(*slot)->sibling;
        *slot = f;
        return f;
    }
    void file(uint32_t id, uint32_t parent, const char *name)
    {
        fileNodes.push_back(LIBMTP_file_t{});
        LIBMTP_file_t *f = &fileNodes.back();
        f->item_id = id;
        f->parent_id = parent;
        f->filename = keep(name);
        LIBMTP_file_t **slot = &listing;
        while (*slot)
            slot = &(*slot)->next;
        *slot = f;
    }

    LIBMTP_folder_t *tree = nullptr;
    LIBMTP_file_t *listing = nullptr;

private:
    char *keep(const char *text)
    {
        names.emplace_back(text);
        return &names.back()[0];
    }
    std::deque<LIBMTP_folder_t> folderNodes;
    std::deque<LIBMTP_file_t> fileNodes;
    std::deque<std::string> names;
};

// /scan (10) with sub (11) and Data (12); /Photos (20) with 2021 (21);
// /Dup (30) and /dup (31), equal but for letter case.
Device printer()
{
    Device d;
    LIBMTP_folder_t *scan = d.folder(nullptr, 10, "scan");
    d.folder(scan, 11, "sub");
    d.folder(scan, 12, "Data");
    LIBMTP_folder_t *photos = d.folder(nullptr, 20, "Photos");
    d.folder(photos, 21, "2021");
    d.folder(nullptr, 30, "Dup");
    d.folder(nullptr, 31, "dup");
    d.file(1, 10, "scanning.txt");
    d.file(2, 10, "01.JPG");
    d.file(3, 0, "01.jpg");
    d.file(4, 0, "scan");
    d.file(5, 20, "A.JPG");
    d.file(6, 20, "a.jpg");
    d.file(7, 10, "sub"); // a file listed with a folder's path
    d.file(8, 12, "scanning.txt");
    d.file(9, 21, "0");
    return d;
}

struct Case
{
    const char *path;
    bool emptyDevice;
    uint32_t folderId; // lookup_folder_id
    int id;            // parse_path
};

const uint32_t NF = 0xFFFFFFFFu;

TEST(PathResolution, TableOfReferences)
{
    const Case cases[] = {
        // root, also on an empty device
        {"/", false, 0, 0},
        {"/", true, 0, 0},
        // folders, letter case ignored, depth
        {"/scan", false, 10, 10},
        {"/SCAN", false, 10, 10},
        {"/scan/sub", false, 11, 11},
        {"/Scan/DATA", false, 12, 12},
        {"/photos/2021", false, 21, 21},
        {"/sub", false, NF, -1},
        // first of two names equal but for letter case
        {"/DUP", false, 30, 30},
        // prefix without a slash: /scan's subtree is searched, nothing matches
        {"/scanner", false, NF, -1},
        {"/scansub", false, NF, -1},
        // trailing and doubled slashes never name a folder; /scan/ is the root file "scan"
        {"/scan/", false, NF, 4},
        {"/photos//2021", false, NF, -1},
        {"/scan//sub", false, NF, 7}, // the file "sub" in /scan
        // files by absolute path: the folder must match, the name case-insensitively
        {"/scan/01.jpg", false, NF, 2},
        {"/01.jpg", false, NF, 3},
        {"/Photos/a.jpg", false, NF, 5},
        {"/scan/Data/scanning.txt", false, NF, 8},
        {"/scan/missing.jpg", false, NF, -1},
        {"/nowhere/01.jpg", false, NF, -1},
        {"/scan", true, NF, -1},
        // numbers in all bases, without looking at the listing
        {"42", false, NF, 42},
        {"42", true, NF, 42},
        {"0x10", false, NF, 16},
        {"0X1f", false, NF, 31},
        {"010", false, NF, 8},
        {"12abc", false, NF, 12},
        {"  7", false, NF, 7},
        {"-1", false, NF, -1},
        {"4294967295", false, NF, -1},
        {"2147483664", false, NF, int(0x80000010u)},
        {"-2147483632", false, NF, int(0x80000010u)},
        // bare names: first listed of that name in any folder
        {"scanning.txt", false, NF, 1},
        {"SCANNING.TXT", false, NF, 1},
        {"sub", false, NF, 7},
        {"missing.txt", false, NF, 0},
        {"scanning.txt", true, NF, 0},
        // "0" looks for a file named 0
        {"0", false, NF, 9},
        {"0", true, NF, 0},
        {"", false, NF, 0},
    };
    Device full = printer();
    Device empty;
    for (const Case &c : cases) {
        Device &d = c.emptyDevice ? empty : full;
        SCOPED_TRACE(std::string("path \"") + c.path + (c.emptyDevice ? "\" on an empty device" : "\""));
        if (c.path[0] == '/') {
            EXPECT_EQ(lookup_folder_id(d.tree, c.path, ""), c.folderId);
        }
        std::vector<char> text(c.path, c.path + std::strlen(c.path) + 1);
        EXPECT_EQ(parse_path(text.data(), d.listing, d.tree), c.id);
        EXPECT_STREQ(text.data(), c.path) << "the reference was changed";
    }
}

TEST(PathResolution, SearchBelowAGivenParent)
{
    Device d = printer();
    LIBMTP_folder_t *scanChildren = d.tree->child;
    EXPECT_EQ(lookup_folder_id(scanChildren, "/scan/data", "/scan"), 12u);
    EXPECT_EQ(lookup_folder_id(scanChildren, "/scan", "/scan"), NF);
    EXPECT_EQ(lookup_folder_id(nullptr, "/scan", ""), NF);
}

TEST(PathResolution, LongSiblingChainsDoNotNestCalls)
{
    // Half a million folders on one level: a call per sibling would run out
    // of stack long before the last one.
    const int count = 500000;
    std::vector<LIBMTP_folder_t> level(count);
    std::vector<std::string> names(count);
    for (int i = 0; i < count; ++i) {
        names[i] = "f" + std::to_string(i);
        level[i] = LIBMTP_folder_t{};
        level[i].folder_id = uint32_t(i + 1);
        level[i].name = &names[i][0];
        level[i].sibling = i + 1 < count ? &level[i + 1] : nullptr;
    }
    EXPECT_EQ(lookup_folder_id(&level[0], "/F499999", ""), uint32_t(count));
    EXPECT_EQ(lookup_folder_id(&level[0], "/f500000", ""), NF);
    EXPECT_EQ(parse_path("/f499998", nullptr, &level[0]), count - 1);
}

} // namespace
