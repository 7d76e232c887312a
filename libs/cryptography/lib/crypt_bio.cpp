#include "crypt_bio.h"

#include <climits>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>

#include "core_assert.h"
#include "plat_file.h"

namespace NS_CRYPT {

Bio::~Bio()
{
    if (d_bio) BIO_free(d_bio);
    if (d_descriptor != -1) NS_PLAT::closeFile(d_descriptor);
}

bool Bio::openRead(GBufView bytes)
{
    if (!CHECKF(bytes.size() != 0)) return false;
    if (!CHECKF(d_bio == nullptr)) return false;
    // BIO_new_mem_buf takes an int length and treats a negative one as a request to measure a C
    // string.
    if (!CHECKF(bytes.size() <= static_cast<size_t>(INT_MAX), bytes.size())) return false;
    d_bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    return CHECKF(d_bio != nullptr);
}

bool Bio::openRead(GConstBuf&& bytes)
{
    if (!CHECKF(bytes.size() != 0)) return false;
    // Checked before the move, because replacing d_source could release bytes that an open BIO
    // still reads.
    if (!CHECKF(d_bio == nullptr)) return false;
    d_source = std::move(bytes);
    return openRead(GBufView(d_source.data(), d_source.size()));
}

bool Bio::openWrite()
{
    if (!CHECKF(d_bio == nullptr)) return false;
    d_bio = BIO_new(BIO_s_mem());
    return CHECKF(d_bio != nullptr);
}

GUniqueBuf Bio::contents() const
{
    if (!CHECKF(d_bio != nullptr)) return GUniqueBuf();
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(d_bio, &mem);
    if (!CHECKF(mem != nullptr)) return GUniqueBuf();
    if (mem->length == 0) return GUniqueBuf();
    return GUniqueBuf(mem->data, mem->length, 0, 0);
}

void Bio::cleanse()
{
    if (!d_bio) return;
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(d_bio, &mem);
    // Wipes the whole allocation up to max, beyond the current length.
    if (mem && mem->data && mem->max) OPENSSL_cleanse(mem->data, mem->max);
}

} // namespace NS_CRYPT
