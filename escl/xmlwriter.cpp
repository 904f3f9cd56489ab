/*
 * Builds an indented XML document in one string, using a stack of open element names for the depth
 * and the closing tags. Leaf text is escaped; element names go in as given.
 */
#include "xmlwriter.h"

namespace escl {

std::string xmlEscape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    // Unsigned, so UTF-8 bytes from 0x80 up pass through; as negative chars they would become '?'.
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Control characters are not allowed in XML 1.0 at all.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += '?';
            else
                out += char(c);
        }
    }
    return out;
}

XmlWriter::XmlWriter(const std::string &root)
{
    m_out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root +
            " xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\""
            " xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">\n";
    m_open.push_back(root);
}

void XmlWriter::indent()
{
    m_out.append(m_open.size() * 2, ' ');
}

void XmlWriter::open(const std::string &name)
{
    indent();
    m_out += "<" + name + ">\n";
    m_open.push_back(name);
}

void XmlWriter::close()
{
    // Copied because pop_back destroys the string; an element must be open here.
    const std::string name = m_open.back();
    m_open.pop_back();
    // Indented after the pop to match the opening tag: two spaces for a child of the root.
    indent();
    m_out += "</" + name + ">\n";
}

void XmlWriter::leaf(const std::string &name, const std::string &text)
{
    indent();
    m_out += "<" + name + ">" + xmlEscape(text) + "</" + name + ">\n";
}

void XmlWriter::leaf(const std::string &name, long value)
{
    leaf(name, std::to_string(value));
}

std::string XmlWriter::finish()
{
    // The root is closed too, so a repeated call adds nothing.
    while (!m_open.empty())
        close();
    return m_out;
}

} // namespace escl
