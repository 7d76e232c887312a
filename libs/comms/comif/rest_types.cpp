/*
 * Turns a link-layer status code into a short text by looking it up in a table that is built on
 * the first call.
 */
#include "rest_types.h"

#include <map>

namespace NS_COMIF {

namespace {

struct StatusTable {
    std::map<int, std::string> texts{
        {StatusCode::OK, "OK"},
        {StatusCode::NO_CONTENT, "No content"},
        {StatusCode::PART, "Part"},
        {StatusCode::BAD_REQUEST, "Bad request"},
        {StatusCode::UNAUTHORIZED, "Unauthorized"},
        {StatusCode::FORBIDDEN, "Forbidden"},
        {StatusCode::NOT_FOUND, "Not found"},
        {StatusCode::REQUEST_TIMEOUT, "Request timeout"},
        {StatusCode::CERTIFICATE_ERROR, "Certificate error"},
        {StatusCode::INTERNAL_SERVER_ERROR, "Internal server error"},
        {StatusCode::LINK_DOWN, "Link down"},
        {StatusCode::LINK_TIMEOUT, "Link timeout"},
        {StatusCode::CORRUPT, "Corrupt"},
    };
    // Stored beside the map because statusText returns a reference, which needs a string that
    // outlives the call.
    std::string unhandled{"Unhandled status"};
};

} // namespace

const std::string& statusText(int status)
{
    // Built once on first use; only read afterwards.
    static const StatusTable s_table;
    // find adds no entry for an unknown code: 201 gives the fallback text and leaves the table
    // unchanged, so concurrent look-ups need no lock.
    const auto it = s_table.texts.find(status);
    return it == s_table.texts.end() ? s_table.unhandled : it->second;
}

} // namespace NS_COMIF
