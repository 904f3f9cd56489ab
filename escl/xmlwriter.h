// Writes the XML answers; every text and attribute is escaped.
#ifndef PELORIN_ESCL_XMLWRITER_H
#define PELORIN_ESCL_XMLWRITER_H

#include <string>
#include <vector>

namespace escl {

std::string xmlEscape(const std::string &text);

class XmlWriter
{
public:
    // Starts the document with its root element and the eSCL namespaces.
    explicit XmlWriter(const std::string &root);
    void open(const std::string &name);
    void close();
    void leaf(const std::string &name, const std::string &text);
    void leaf(const std::string &name, long value);
    // Closes every open element and returns the document.
    std::string finish();

private:
    void indent();
    std::string m_out;
    std::vector<std::string> m_open;
};

} // namespace escl

#endif
