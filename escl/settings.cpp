/*
 * Turns the XML body of a scan request into a ScanSettings, or into a short error text.
 * parseScanSettings parses the bytes with libxml2, refuses documents by their root or doctype,
 * then hands the root to a Reader that walks the tree and writes straight into the caller's
 * struct. Element names are matched by local name plus namespace, and values go through the
 * trimming and range checks of the small helpers. The first failure ends the walk, and its message
 * travels back through the Reader's error field.
 */
#include "settings.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace escl {

namespace {

const char kScanNs[] = "http://schemas.hp.com/imaging/escl/2011/05/03";
const char kPwgNs[] = "http://www.pwg.org/schemas/2010/12/sm";

// eSCL's own elements: in its two namespaces, or in none. An element of
// another vocabulary that shares a local name is not one of them.
bool ours(const xmlNode *node)
{
    // An element without a namespace passes, so a client that leaves out xmlns is still
    // understood.
    if (!node->ns || !node->ns->href)
        return true;
    const char *uri = reinterpret_cast<const char *>(node->ns->href);
    return std::strcmp(uri, kScanNs) == 0 || std::strcmp(uri, kPwgNs) == 0;
}

bool named(const xmlNode *node, const char *local)
{
    return node->type == XML_ELEMENT_NODE && ours(node) &&
           std::strcmp(reinterpret_cast<const char *>(node->name), local) == 0;
}

// Text of an element: its text children only (entity references are not
// followed), trimmed.
std::string text(const xmlNode *node)
{
    std::string out;
    for (const xmlNode *c = node->children; c; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += reinterpret_cast<const char *>(c->content);
    }
    // Trimming lets a value laid out on its own line, such as "\n  300\n", reach number() as
    // "300". Text of nothing but blanks becomes the empty string.
    const size_t first = out.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
}

// Decimal only, bounds inclusive; out is written on success alone. With bounds 1 to 100000, "300"
// gives 300, while "300dpi" fails because strtol stops at the "d", and "0" fails the lower bound.
bool number(const std::string &t, long low, long high, long &out)
{
    if (t.empty() || t.size() > 12)
        return false;
    char *end = nullptr;
    // strtol reports overflow through errno but never clears it, so an older error would otherwise
    // reject a good number.
    errno = 0;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || v < low || v > high)
        return false;
    out = v;
    return true;
}

// State of one walk. s refers to the caller's struct, so values read before a failure stay in it.
struct Reader
{
    ScanSettings &s;
    std::string error;
    int depth = 0;

    bool readNumber(const xmlNode *n, long low, long high, long &out)
    {
        if (number(text(n), low, high, out))
            return true;
        error = std::string("bad number in ") + reinterpret_cast<const char *>(n->name);
        return false;
    }

    // Offsets are optional, Width and Height are not. Unknown children are skipped without being
    // searched, and a repeated child overwrites the earlier value.
    bool region(const xmlNode *r)
    {
        s.hasRegion = true;
        bool width = false, height = false;
        for (const xmlNode *n = r->children; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE)
                continue;
            bool ok = true;
            // The flags record that a size was really read, since a missing element leaves no
            // other trace here.
            if (named(n, "XOffset"))
                ok = readNumber(n, 0, 1000000, s.xOffset);
            else if (named(n, "YOffset"))
                ok = readNumber(n, 0, 1000000, s.yOffset);
            else if (named(n, "Width"))
                ok = width = readNumber(n, 1, 1000000, s.width);
            else if (named(n, "Height"))
                ok = height = readNumber(n, 1, 1000000, s.height);
            else if (named(n, "ContentRegionUnits"))
                s.units = text(n);
            if (!ok)
                return false;
        }
        if (!width || !height) {
            error = "a scan region needs Width and Height";
            return false;
        }
        return true;
    }

    // Walks the tree below ScanSettings; the first of each element counts.
    bool walk(const xmlNode *parent)
    {
        // Bounds the recursion, as the client decides the nesting. The root counts as level 1, so
        // a walk into level 17 is refused.
        if (++depth > 16) {
            error = "too deeply nested";
            return false;
        }
        for (const xmlNode *n = parent->children; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE)
                continue;
            long v = 0;
            if (named(n, "ScanRegion")) {
                // A further region is skipped whole, without checking its numbers.
                if (!s.hasRegion && !region(n))
                    return false;
            } else if (named(n, "ColorMode")) {
                if (s.colorMode.empty())
                    s.colorMode = text(n);
            } else if (named(n, "DocumentFormatExt")) {
                // Holds in either order: this overwrites a plain DocumentFormat, and one that
                // comes later finds format already filled.
                s.format = text(n); // the extended one wins
            } else if (named(n, "DocumentFormat")) {
                if (s.format.empty())
                    s.format = text(n);
            } else if (named(n, "InputSource")) {
                s.inputSource = text(n);
            } else if (named(n, "Intent")) {
                s.intent = text(n);
            } else if (named(n, "XResolution")) {
                if (!readNumber(n, 1, 100000, v))
                    return false;
                s.xResolution = int(v);
            } else if (named(n, "YResolution")) {
                if (!readNumber(n, 1, 100000, v))
                    return false;
                // The upper bound of 100000 keeps the value within int.
                s.yResolution = int(v);
            } else if (ours(n) && !walk(n)) {
                // An unrecognised eSCL element is taken as a container and searched; a foreign one
                // is passed over with all its children.
                return false;
            }
        }
        // Gives the level back so that siblings don't add up; failures skip this because they end
        // the whole walk.
        --depth;
        return true;
    }
};

// libxml2 prints some faults (encoding errors among them) past the parse
// options; a client's bytes must not reach the log that way.
void ignoreGeneric(void *, const char *, ...) {}
void ignoreStructured(void *, xmlErrorPtr) {}

struct DocFree
{
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

} // namespace

bool parseScanSettings(const char *data, size_t size, ScanSettings &settings, std::string &error)
{
    // Resets first, so nothing from an earlier use of the struct survives, even when parsing
    // fails.
    settings = ScanSettings();
    if (size == 0 || size > INT_MAX) {
        error = "empty body";
        return false;
    }
    // The handlers are per thread in libxml2: set them for this one.
    xmlSetGenericErrorFunc(nullptr, ignoreGeneric);
    xmlSetStructuredErrorFunc(nullptr, ignoreStructured);
    // No XML_PARSE_NOENT (entities stay unexpanded), no XML_PARSE_DTDLOAD,
    // no network; errors are not printed.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    // The length is passed as an int, which the INT_MAX check above makes exact. The unique_ptr
    // frees the tree on every return below.
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(data, int(size), "ScanSettings.xml", nullptr, options));
    if (!doc) {
        error = "not well-formed XML";
        return false;
    }
    // Any doctype is refused, even an empty one, before a value is read.
    if (doc->intSubset || doc->extSubset) {
        error = "a document type declaration is not accepted";
        return false;
    }
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    // Tested before the name, so a foreign root gets the message about its namespace.
    if (root && root->type == XML_ELEMENT_NODE && !ours(root)) {
        error = "ScanSettings in a namespace that is not eSCL's";
        return false;
    }
    if (!root || !named(root, "ScanSettings")) {
        error = "the document is no ScanSettings";
        return false;
    }
    Reader reader{settings, std::string()};
    if (!reader.walk(root)) {
        error = reader.error;
        return false;
    }
    return true;
}

} // namespace escl
