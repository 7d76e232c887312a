#include "utl_fileutils.h"

#include "core_v2masterlogger.h"
#include "plat_file.h"
#include "plat_process.h"

namespace NS_UTL {

bool FileUtils::renameFile(const std::string& from, const std::string& to)
{
    int e = 0;
    if (renameFile(from, to, e)) return true;
    LOGF(NS_CORE::INFO, "'%s'=>'%s' failed : %s", from, to, NS_PLAT::errorText(e));
    return false;
}

bool FileUtils::renameFile(const std::string& from, const std::string& to, int& error)
{
    error = NS_PLAT::moveFile(from.c_str(), to.c_str());
    return error == 0;
}

} // namespace NS_UTL
