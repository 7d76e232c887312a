#pragma once
// Xml2Doc: owns one parsed XML document. A fresh holder has an empty document
// with a placeholder root element named "root"; loadFromMem replaces it with
// the parsed one. Parsing never reaches the network, never substitutes
// entities and never loads a DTD, and the parser's own error output is off,
// so a hostile document can neither read files nor print anything.

#include <cstddef>

#include <libxml/tree.h>

#include "core_gbufview.h"

namespace NS_XML {

class Xml2Doc {
public:
    Xml2Doc();
    ~Xml2Doc();
    Xml2Doc(const Xml2Doc&) = delete;
    Xml2Doc& operator=(const Xml2Doc&) = delete;

    void clear();
    bool loadFromMem(const GBufView& data);
    xmlNodePtr root();

    // The options every parse uses.
    static int parseOptions();
    // The most attributes one start tag of a document may have. libxml2
    // spends time quadratic in the attributes of one element, so a single
    // message with a few hundred thousand of them would hold the thread for
    // hours; such documents are refused before parsing.
    static constexpr size_t MAX_ATTRIBUTES = 256;
    // The attribute count of the start tag with the most attributes, by a
    // linear scan that counts '=' outside quotes from '<' to '>'; it stops
    // early once the count passes limit.
    static size_t mostAttributes(const GBufView& data, size_t limit = MAX_ATTRIBUTES);
    // Switches libxml2's error output off for the calling thread (idempotent).
    static void silenceThread();

private:
    xmlDocPtr d_doc = nullptr;
    xmlNodePtr d_root = nullptr;
};

} // namespace NS_XML
