/*
 * Turns a chain of exchanges into a JSON report, proves such a report again from its text alone,
 * and keeps the latest ones in the state folder. Writer and reader mirror each other: what one
 * stores in base64 under a key, the other decodes from the same key, so a change to either needs
 * the other. The proof takes the entries in order, because each nonce is recomputed from the reply
 * before it, and compares times only once the whole chain has held. Both JSON functions work
 * through the table from load_json and give up when it is null.
 */
#include "roughtime/rt_report.h"
#include "roughtime/json_library.h"
#include "roughtime/rt_wire.h"
#include "support/state_folder.h"

#include <cstdlib>
#include <cstring>
#include <nettle/base64.h>

namespace quodlet {
namespace {

using bytes = std::vector<uint8_t>;

constexpr char count_file[] = "roughtime-reports";
constexpr size_t largest_packet = 4096; // bytes of any request or reply a report may hold

// The raw encoder writes no terminating zero, so the string is made exactly as long as the output:
// 32 bytes become 44 characters, padding included.
std::string base64(const bytes &data) {
    std::string out(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
    base64_encode_raw(out.data(), data.size(), data.data());
    return out;
}

bool unbase64(const json_functions &j, const json_t *value, bytes *out) {
    if (!json_is_string(value))
        return false;
    const std::string text(j.string_value(value), j.string_length(value));
    // Limits the text before anything is allocated for its decoded form: 4096 bytes take 5464
    // characters.
    if (text.size() > BASE64_ENCODE_RAW_LENGTH(largest_packet))
        return false;
    // The macro gives an upper bound, 0 for an empty text; the extra byte keeps the buffer from
    // being empty. It is cut to the decoded length below.
    out->resize(BASE64_DECODE_LENGTH(text.size()) + 1);
    size_t length = out->size();
    base64_decode_ctx context;
    base64_decode_init(&context);
    if (!base64_decode_update(&context, &length, out->data(), text.size(), text.c_str()) ||
        !base64_decode_final(&context))
        return false;
    out->resize(length);
    return true;
}

std::string report_name(long number) {
    return "roughtime-malfeasance-" + std::to_string(number) + ".json";
}

struct reread {
    bytes key, request, reply, blind;
    rt_reading reading;
};

// The nonce is read out of the request packet itself, so the chain is checked against what was
// sent and not against a separate claim in the report.
bool nonce_of(const bytes &request, bytes *nonce) {
    rt_value body, value;
    rt_message message;
    if (!rt_unframe(request.data(), request.size(), &body) ||
        !rt_message_read(body.data, body.length, &message) || !rt_find(message, rt_tag_nonc, &value) ||
        value.length != rt_nonce_length)
        return false;
    nonce->assign(value.data, value.data + value.length);
    return true;
}

} // namespace

std::string rt_report_json(const std::vector<rt_exchange> &exchanges) {
    const json_functions *functions = load_json(nullptr);
    if (functions == nullptr)
        return "";
    const json_functions &j = *functions;
    json_t *responses = j.array();
    json_document report(j.object(), json_release{functions});
    // The _new calls take over the reference, so responses now belongs to report and must not be
    // released on its own; the same goes for each entry once it is appended.
    j.object_set_new(report.get(), "responses", responses);
    for (const auto &exchange : exchanges) {
        if (!exchange.answered)
            continue;
        json_t *entry = j.object();
        j.array_append_new(responses, entry);
        auto set = [&j, entry](const char *key, const bytes &data) {
            j.object_set_new(entry, key, j.string(base64(data).c_str()));
        };
        // An exchange without a blind gets no "rand" member; the reader accepts that only for the
        // first entry.
        if (!exchange.blind.empty())
            set("rand", exchange.blind);
        set("publicKey", bytes(exchange.server.key, exchange.server.key + rt_key_length));
        set("request", exchange.request);
        set("response", exchange.reply);
    }
    // Keys sorted, as a reader of the proof finds them in every report.
    char *text = j.dumps(report.get(), JSON_INDENT(2) | JSON_SORT_KEYS);
    // The text comes from malloc and belongs to the caller, hence the std::free after it is
    // copied.
    if (text == nullptr)
        return "";
    std::string out = std::string(text) + "\n";
    std::free(text);
    return out;
}

bool rt_report_proves_contradiction(const std::string &text, std::string *why) {
    const json_functions *functions = load_json(why);
    if (functions == nullptr)
        return false;
    const json_functions &j = *functions;
    json_error_t parse_error;
    json_document report(j.loadb(text.data(), text.size(), 0, &parse_error), json_release{functions});
    const json_t *responses = j.object_get(report.get(), "responses");
    if (!json_is_array(responses)) {
        *why = "not a malfeasance report";
        return false;
    }
    std::vector<reread> entries;
    for (size_t i = 0; i < j.array_size(responses); ++i) {
        const json_t *entry = j.array_get(responses, i);
        const json_t *blind = j.object_get(entry, "rand");
        reread one;
        // The sizes are checked here because rt_check_reply and rt_chained_nonce take key and
        // blind as bare pointers and read a fixed number of bytes. A missing "rand" passes at this
        // point; whether it was needed is decided below.
        if (!json_is_object(entry) || !unbase64(j, j.object_get(entry, "publicKey"), &one.key) ||
            one.key.size() != rt_key_length || !unbase64(j, j.object_get(entry, "request"), &one.request) ||
            !unbase64(j, j.object_get(entry, "response"), &one.reply) ||
            (blind != nullptr && (!unbase64(j, blind, &one.blind) || one.blind.size() != rt_nonce_length))) {
            *why = "an entry is damaged";
            return false;
        }
        rt_refusal refusal = rt_check_reply(one.reply.data(), one.reply.size(), one.request.data(),
                                            one.request.size(), one.key.data(), &one.reading);
        if (refusal != rt_refusal::none) {
            *why = std::string("a reply does not verify: ") + rt_refusal_text(refusal);
            return false;
        }
        // The first entry follows no reply, so its nonce has nothing to be checked against.
        if (!entries.empty()) {
            bytes nonce, expected(rt_nonce_length);
            if (one.blind.empty() || !nonce_of(one.request, &nonce)) {
                *why = "a request after the first has no blind";
                return false;
            }
            const bytes &previous = entries.back().reply;
            rt_chained_nonce(previous.data(), previous.size(), one.blind.data(), expected.data());
            if (nonce != expected) {
                *why = "a nonce is not made from the previous reply";
                return false;
            }
        }
        entries.push_back(one);
    }
    // Compares each reply with all later ones, not just its neighbour. An earlier 1000 with radius
    // 3 starts at 997, and a later 990 with radius 2 ends at 992: a contradiction. With radius 7
    // the later one ends at 997, and touching is not enough. In doubles a radius larger than its
    // midpoint gives a negative number instead of wrapping. The inner j is an index and hides the
    // function table.
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t j = i + 1; j < entries.size(); ++j)
            if (static_cast<double>(entries[i].reading.midpoint) - entries[i].reading.radius >
                static_cast<double>(entries[j].reading.midpoint) + entries[j].reading.radius)
                return true;
    *why = "the replies are in causal order";
    return false;
}

void rt_keep_report(const std::string &text) {
    if (!state_folder_is_open() || text.empty())
        return;
    long last = 0;
    std::string count;
    // Without a readable count last stays 0 and the first report is number 1; text that is no
    // number gives 0 as well.
    if (state_file_read(count_file, &count, "the reports are numbered afresh") == state_read::read)
        last = std::strtol(count.c_str(), nullptr, 10);
    if (last < 0)
        last = 0;
    long number = last + 1;
    state_file_write(report_name(number), text);
    // Number 13 removes number 3 and leaves 4 to 13; up to number 10 nothing is removed.
    if (number > rt_reports_kept)
        state_file_remove(report_name(number - rt_reports_kept));
    // The count comes last: if the run ends before this line, the next report takes the same
    // number again.
    state_file_write(count_file, std::to_string(number) + "\n");
}

} // namespace quodlet
