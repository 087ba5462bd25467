// The engine's entry points.
#pragma once

namespace quodlet {

// One run: options, servers, exchange, correction. Returns 0, 1 or 2.
int engine_main(int argc, char **argv);
// The run's first step: the run state reset and every option scanned and
// applied. 2, after the usage text, when an option is faulty; 0 otherwise,
// with option_index at the first server name.
int engine_options(int argc, char **argv);
// engine_main on "quodlet" and the non-null arguments, packed in order.
int engine_call(const char *a1 = nullptr, const char *a2 = nullptr, const char *a3 = nullptr,
                const char *a4 = nullptr, const char *a5 = nullptr, const char *a6 = nullptr,
                const char *a7 = nullptr, const char *a8 = nullptr, const char *a9 = nullptr,
                const char *a10 = nullptr, const char *a11 = nullptr);

extern const char *const version_banner;

} // namespace quodlet
