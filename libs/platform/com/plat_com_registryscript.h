#pragma once
// The registrar syntax of registry scripts (README.md), read into a tree of
// keys; the registry of each system applies the tree. Internal to the COM
// layer.

#include "plat_com_registry.h"
#include "plat_com_types.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace NS_PLAT {
namespace regscript {

inline bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct Token {
    enum Kind { Word, Quoted, Open, Close, Equals, End } kind;
    std::string text;
};

class ScriptParser {
public:
    ScriptParser(std::string_view script, const std::map<std::string, std::string>& repl) : d_s(script), d_repl(repl) {}

    struct Node {
        enum Flag { Normal, ForceRemove, NoRemove, Delete } flag = Normal;
        std::string name;
        bool hasDefault = false;
        RegistryKey::Value defaultValue;
        std::vector<std::pair<std::string, RegistryKey::Value>> values;
        std::vector<Node> children;
    };
    struct Root {
        std::string root;
        std::vector<Node> keys;
    };

    bool parse(std::vector<Root>& roots, std::string& error)
    {
        try {
            next();
            while (d_tok.kind != Token::End) {
                Root r;
                if (d_tok.kind != Token::Word) fail("root key expected");
                r.root = d_tok.text;
                next();
                expect(Token::Open, "'{' expected after root key");
                while (d_tok.kind != Token::Close) r.keys.push_back(parseKey());
                next();
                roots.push_back(std::move(r));
            }
            return true;
        } catch (const std::string& e) {
            error = e;
            return false;
        }
    }

private:
    [[noreturn]] void fail(const std::string& what) { throw "registry script: " + what; }

    std::string substitute(const std::string& in)
    {
        std::string out;
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] != '%') {
                out += in[i];
                continue;
            }
            size_t e = in.find('%', i + 1);
            if (e == std::string::npos) fail("unterminated replacement in '" + in + "'");
            if (e == i + 1) {
                out += '%';
            } else {
                std::string name = in.substr(i + 1, e - i - 1);
                auto it = d_repl.find(name);
                if (it == d_repl.end()) fail("unknown replacement %" + name + "%");
                out += it->second;
            }
            i = e;
        }
        return out;
    }

    void next()
    {
        while (d_pos < d_s.size() && std::isspace(static_cast<unsigned char>(d_s[d_pos]))) ++d_pos;
        if (d_pos >= d_s.size()) {
            d_tok = {Token::End, {}};
            return;
        }
        char c = d_s[d_pos];
        if (c == '{' && !looksLikeGuid()) {
            ++d_pos;
            d_tok = {Token::Open, "{"};
        } else if (c == '}') {
            ++d_pos;
            d_tok = {Token::Close, "}"};
        } else if (c == '=') {
            ++d_pos;
            d_tok = {Token::Equals, "="};
        } else if (c == '\'') {
            std::string text;
            ++d_pos;
            for (;;) {
                if (d_pos >= d_s.size()) fail("unterminated quoted text");
                char q = d_s[d_pos++];
                if (q == '\'') {
                    if (d_pos < d_s.size() && d_s[d_pos] == '\'') {
                        text += '\'';
                        ++d_pos;
                        continue;
                    }
                    break;
                }
                text += q;
            }
            d_tok = {Token::Quoted, substitute(text)};
        } else {
            size_t start = d_pos;
            if (c == '{') {
                d_pos += 38;
            } else {
                while (d_pos < d_s.size() && !std::isspace(static_cast<unsigned char>(d_s[d_pos])) &&
                       d_s[d_pos] != '{' && d_s[d_pos] != '}' && d_s[d_pos] != '=' && d_s[d_pos] != '\'')
                    ++d_pos;
            }
            d_tok = {Token::Word, substitute(std::string(d_s.substr(start, d_pos - start)))};
        }
    }

    // A key named by a GUID in braces, e.g. {F8EFDA04-97DF-...}.
    bool looksLikeGuid() const
    {
        if (d_pos + 38 > d_s.size()) return false;
        GUID g;
        return parseGuid(d_s.data() + d_pos, 38, g);
    }

    void expect(Token::Kind k, const char* what)
    {
        if (d_tok.kind != k) fail(what);
        next();
    }

    bool isWord(const char* w) const { return d_tok.kind == Token::Word && equalNoCase(d_tok.text, w); }

    RegistryKey::Value parseValue()
    {
        // After '=': s 'text' | d 'number' | e 'text'
        if (d_tok.kind != Token::Word) fail("value type expected");
        std::string type = d_tok.text;
        next();
        if (d_tok.kind != Token::Quoted && d_tok.kind != Token::Word) fail("value expected");
        RegistryKey::Value v;
        if (equalNoCase(type, "s") || equalNoCase(type, "e")) {
            v.text = d_tok.text;
        } else if (equalNoCase(type, "d")) {
            char* end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(d_tok.text.c_str(), &end, 0);
            if (d_tok.text.empty() || errno != 0 || *end != 0 || n > 0xFFFFFFFFul) fail("malformed number");
            v.isNumber = true;
            v.number = static_cast<DWORD>(n);
            v.text = std::to_string(v.number);
        } else {
            fail("unsupported value type '" + type + "'");
        }
        next();
        return v;
    }

    Node parseKey()
    {
        Node n;
        if (isWord("ForceRemove")) {
            n.flag = Node::ForceRemove;
            next();
        } else if (isWord("NoRemove")) {
            n.flag = Node::NoRemove;
            next();
        } else if (isWord("Delete")) {
            n.flag = Node::Delete;
            next();
        }
        if (d_tok.kind != Token::Word && d_tok.kind != Token::Quoted) fail("key name expected");
        n.name = d_tok.text;
        if (n.name.empty() || n.name.find('\\') != std::string::npos) fail("invalid key name '" + n.name + "'");
        next();
        if (d_tok.kind == Token::Equals) {
            next();
            n.hasDefault = true;
            n.defaultValue = parseValue();
        }
        if (d_tok.kind == Token::Open) {
            next();
            while (d_tok.kind != Token::Close) {
                if (d_tok.kind == Token::End) fail("'}' expected");
                if (isWord("val")) {
                    next();
                    if (d_tok.kind != Token::Word && d_tok.kind != Token::Quoted) fail("value name expected");
                    std::string name = d_tok.text;
                    next();
                    expect(Token::Equals, "'=' expected after value name");
                    n.values.emplace_back(name, parseValue());
                } else {
                    n.children.push_back(parseKey());
                }
            }
            next();
        }
        return n;
    }

    std::string_view d_s;
    const std::map<std::string, std::string>& d_repl;
    size_t d_pos = 0;
    Token d_tok{Token::End, {}};
};

} // namespace regscript
} // namespace NS_PLAT
