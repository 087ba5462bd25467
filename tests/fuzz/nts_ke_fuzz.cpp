// Fuzzes the reading of a key-exchange server's answer: any bytes are read
// without going past them, a usable answer holds what the exchange relies
// on (AES-SIV-CMAC-256, one to eight cookies of a sane length), and a second
// reading of the same bytes gives the same result.
#include "nts/nts_ke_records.h"
#include <cstdlib>
#include <vector>

namespace {

bool same(const quodlet::nts_ke_result &a, const quodlet::nts_ke_result &b) {
    return a.ntp_host == b.ntp_host && a.ntp_port == b.ntp_port && a.aead == b.aead &&
           a.cookies == b.cookies && a.warnings == b.warnings;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> answer(data, data + size); // exact size: the sanitizer sees any read past it
    quodlet::nts_ke_result first, second;
    std::string error, error_again;
    auto status = quodlet::nts_ke_parse_answer(answer.data(), answer.size(), &first, &error);
    if (first.cookies.size() > static_cast<size_t>(quodlet::nts_max_cookies))
        std::abort();
    for (const auto &cookie : first.cookies)
        if (cookie.empty() || cookie.size() > static_cast<size_t>(quodlet::nts_max_cookie_length))
            std::abort();
    if (status == quodlet::nts_ke_answer_complete &&
        (first.aead != quodlet::nts_aead_aes_siv_cmac_256 || first.cookies.empty() || !error.empty()))
        std::abort();
    if (status == quodlet::nts_ke_answer_refused && error.empty())
        std::abort();
    if (quodlet::nts_ke_parse_answer(answer.data(), answer.size(), &second, &error_again) != status ||
        !same(first, second) || error != error_again)
        std::abort();
    return 0;
}
