/*
 * Checks how the logger turns the compiler's full function signature into a short qualified name
 * and its class part. A table feeds fixed signature texts to LogFunctionName and LogClassName, so
 * those cases don't depend on the compiler running the test. A second test covers how long the
 * returned views live and that equal names share storage. The last one goes through
 * PW_LOG_FN_CACHED in real member functions, where the signature comes from the compiler in use.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_v2masterlogger.h"

using NS_CORE::LogClassName;
using NS_CORE::LogFunctionName;

// Texts as g++ 12 writes __PRETTY_FUNCTION__.
TEST(LogFunctionName, TableOfCompilerTexts)
{
    // One signature with both expected results. The class is the function name without its last
    // component, and a name with no scope, such as sfree, is its own class.
    struct Row {
        const char* pretty;
        const char* function;
        const char* className;
    };
    // The rows are chosen for characters that mislead a simple scan: spaces and commas inside
    // template arguments, operators made of brackets or angle signs, return types that are
    // function pointers, and lambda suffixes. For "NS_X::Foo& NS_X::Foo::operator<<(int)" the
    // return type and arguments go, then the leading NS_, leaving X::Foo::operator<<. In
    // Plain::NS_inner the prefix isn't leading, so it stays.
    const Row rows[] = {
        {"void NS_X::Foo::bar(int)", "X::Foo::bar", "X::Foo"},
        {"static int NS_X::Foo::sbar(const char*)", "X::Foo::sbar", "X::Foo"},
        {"virtual void NS_X::Foo::vbar() const", "X::Foo::vbar", "X::Foo"},
        {"NS_X::Foo::Foo()", "X::Foo::Foo", "X::Foo"},
        {"NS_X::Foo::~Foo()", "X::Foo::~Foo", "X::Foo"},
        {"bool NS_X::Foo::operator()(int)", "X::Foo::operator()", "X::Foo"},
        {"NS_X::Foo& NS_X::Foo::operator<<(int)", "X::Foo::operator<<", "X::Foo"},
        {"bool NS_X::Foo::operator<(const NS_X::Foo&) const", "X::Foo::operator<", "X::Foo"},
        {"bool NS_X::Foo::operator>(int)", "X::Foo::operator>", "X::Foo"},
        {"NS_X::Foo* NS_X::Foo::operator->()", "X::Foo::operator->", "X::Foo"},
        {"int NS_X::Foo::operator[](int)", "X::Foo::operator[]", "X::Foo"},
        {"NS_X::Foo& NS_X::Foo::operator=(const NS_X::Foo&)", "X::Foo::operator=", "X::Foo"},
        {"NS_X::Foo::operator bool() const", "X::Foo::operator bool", "X::Foo"},
        {"static void* NS_X::Foo::operator new(size_t)", "X::Foo::operator new", "X::Foo"},
        {"NS_X::Foo::lam(int)::<lambda(int)>", "X::Foo::lam", "X::Foo"},
        {"NS_X::Foo::lam(int)::<lambda(int)>::<lambda()>", "X::Foo::lam", "X::Foo"},
        {"bool NS_X::Foo::operator()(int)::<lambda()>", "X::Foo::operator()", "X::Foo"},
        {"NS_X::free1()::<lambda()>", "X::free1", "X"},
        {"T NS_X::Foo::tm(T) [with T = int]", "X::Foo::tm", "X::Foo"},
        {"std::map<int, std::__cxx11::basic_string<char> > NS_X::Foo::mp()", "X::Foo::mp", "X::Foo"},
        {"void (* NS_X::Foo::fp(int))(int)", "X::Foo::fp", "X::Foo"},
        {"void NS_X::Tpl<T>::f() [with T = int]", "X::Tpl<T>::f", "X::Tpl<T>"},
        {"static void NS_X::Tpl<T>::g(std::function<void(int)>) [with T = std::pair<int, int>]", "X::Tpl<T>::g",
         "X::Tpl<T>"},
        {"void NS_X::Map<std::pair<int, int> >::put()", "X::Map<std::pair<int, int> >::put",
         "X::Map<std::pair<int, int> >"},
        {"void NS_X::{anonymous}::anon()", "X::{anonymous}::anon", "X::{anonymous}"},
        {"virtual void NS_COM::PayloadConnection::setDown(int)", "COM::PayloadConnection::setDown",
         "COM::PayloadConnection"},
        {"void NS_KUTL::TcpListen::listenImpl()", "KUTL::TcpListen::listenImpl", "KUTL::TcpListen"},
        {"void sfree()", "sfree", "sfree"},
        {"int main()", "main", "main"},
        {"void Plain::NS_inner()", "Plain::NS_inner", "Plain"},
        {"<lambda(int)>", "<lambda(int)>", "<lambda(int)>"},
        {"", "", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(LogFunctionName(row.pretty), row.function) << row.pretty;
        EXPECT_EQ(LogClassName(row.pretty), row.className) << row.pretty;
    }
}

// The result is a view, so its characters must be stored somewhere other than the caller's text.
TEST(LogFunctionName, ResultsLiveForTheProcessAndAreShared)
{
    std::string text = "void NS_A::B::c(int)";
    const std::string_view a = LogFunctionName(text.c_str());
    text.assign(100, 'z'); // the input is gone; the name stays
    EXPECT_EQ(a, "A::B::c");
    // Comparing data pointers, not contents, shows that a different signature which shortens to
    // the same name yields the same stored characters.
    EXPECT_EQ(LogFunctionName("static void NS_A::B::c()").data(), a.data());
}

namespace NS_X {
// Sits in a namespace starting with NS_ so that real signatures carry the prefix that has to be
// dropped.
struct Site {
    std::string_view name()
    {
        PW_LOG_FN_CACHED(fn);
        return fn;
    }
    std::string_view viaLambda()
    {
        // Inside the lambda the compiler's signature names the lambda as well, and the result must
        // still be the enclosing member function.
        return [] {
            PW_LOG_FN_CACHED(fn);
            return fn;
        }();
    }
    static std::string_view stat()
    {
        PW_LOG_FN_CACHED(fn);
        return fn;
    }
    // The name itself contains parentheses, so cutting at the first one would lose part of it.
    std::string_view operator()(int)
    {
        PW_LOG_FN_CACHED(fn);
        return fn;
    }
};
} // namespace NS_X

TEST(LogFunctionName, RealCallSites)
{
    NS_X::Site s;
    EXPECT_EQ(s.name(), "X::Site::name");
    EXPECT_EQ(s.viaLambda(), "X::Site::viaLambda");
    EXPECT_EQ(NS_X::Site::stat(), "X::Site::stat");
    EXPECT_EQ(s(1), "X::Site::operator()");
}
