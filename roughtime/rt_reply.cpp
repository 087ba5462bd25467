// The order of the checks follows what each one needs: the frame and the
// headers before any value is read, the delegation's signature before its
// key is trusted, the response's signature before any of its fields is
// read, and the Merkle proof last, over the whole request packet.
#include "roughtime/rt_reply.h"
#include "roughtime/ed25519_library.h"
#include "roughtime/rt_wire.h"

#include <cstring>
#include <nettle/memops.h>
#include <vector>

namespace quodlet {
namespace {

constexpr size_t signature_length = 64;
constexpr uint32_t type_response = 1;
// One bound for both lists, the versions the request offers and the VERS the reply signs, since
// version_list judges them alike.
constexpr size_t max_versions = 32;
constexpr uint8_t leaf_prefix = 0x00;
// A leaf and a node are hashed behind different first bytes, so that the hash of an inner node
// can't be passed off as that of a request.
constexpr uint8_t node_prefix = 0x01;

// Both end with their terminating zero byte, which the signatures cover.
constexpr char delegation_context[] = "RoughTime v1 delegation signature";
// The two contexts differ, so that a signature made over a delegation doesn't verify as one over a
// response, nor the reverse.
constexpr char response_context[] = "RoughTime v1 response signature";

// Writes *why only when it fails, which lets callers join several calls with || and return why.
// The exact length is what allows the later rt_get32, rt_get64 and fixed-size compares to read the
// value without a test of their own.
bool find_sized(const rt_message &message, uint32_t tag, size_t length, rt_value *value, rt_refusal *why) {
    if (!rt_find(message, tag, value)) {
        *why = rt_refusal::missing_tag;
        return false;
    }
    if (value->length != length) {
        *why = rt_refusal::field_length;
        return false;
    }
    return true;
}

// Gives back two views of the same bytes: raw, which a signature covers as it stands, and inner,
// whose tags can be looked up.
bool find_message(const rt_message &outer, uint32_t tag, rt_value *raw, rt_message *inner, rt_refusal *why) {
    if (!rt_find(outer, tag, raw)) {
        *why = rt_refusal::missing_tag;
        return false;
    }
    if (!rt_message_read(raw->data, raw->length, inner)) {
        *why = rt_refusal::header;
        return false;
    }
    return true;
}

// The verifier takes one unbroken message, so context and value are first copied together.
// context_size must count the terminating zero; callers pass sizeof, not strlen. Only a result of
// 1 counts as a valid signature.
bool signed_by(ed25519_verify_function verify, const uint8_t *key, const char *context, size_t context_size,
               const rt_value &value, const uint8_t *signature) {
    std::vector<uint8_t> message(context_size + value.length);
    std::memcpy(message.data(), context, context_size);
    if (value.length > 0)
        std::memcpy(message.data() + context_size, value.data, value.length);
    return verify(key, message.size(), message.data(), signature) == 1;
}

// A list of uint32 versions: a multiple of four bytes, one to 32 of them.
bool version_list(const rt_value &value) {
    // Eight bytes are two versions and pass; an empty value passes the first test but fails the
    // second, and 132 bytes fail the third.
    return value.length % 4 == 0 && value.length / 4 >= 1 && value.length / 4 <= max_versions;
}

bool lists_version(const rt_value &list, uint32_t version) {
    for (size_t i = 0; i + 4 <= list.length; i += 4)
        if (rt_get32(list.data + i) == version)
            return true;
    return false;
}

// Walks from the request's leaf to the root: bit k of the index says on
// which side the kth sibling stands. Bits above the path must be zero.
rt_refusal check_path(const rt_value &path, uint32_t index, const uint8_t *request, size_t request_length,
                      const uint8_t *root) {
    // An empty path is allowed: with no steps the loop doesn't run, the index must be 0, and the
    // leaf's hash itself must be the root.
    if (path.length % rt_hash_length != 0)
        return rt_refusal::path_length;
    size_t steps = path.length / rt_hash_length;
    if (steps > rt_max_path_steps)
        return rt_refusal::path_too_long;
    // With three steps, index 5 passes (5 >> 3 is 0) and index 8 is refused (8 >> 3 is 1). At 32
    // steps each bit of the index belongs to a step, so there is nothing left to test.
    if (steps < 32 && (static_cast<uint64_t>(index) >> steps) != 0)
        return rt_refusal::index_bits;
    uint8_t hash[rt_hash_length];
    uint8_t prefix = leaf_prefix;
    // The leaf is the whole packet as sent, frame included, so the caller must hand over the
    // request byte for byte.
    rt_hash(&prefix, 1, request, request_length, nullptr, 0, hash);
    for (size_t step = 0; step < steps; ++step) {
        const uint8_t *sibling = path.data + step * rt_hash_length;
        uint8_t next[rt_hash_length];
        prefix = node_prefix;
        // A zero bit puts our hash on the left, a one bit on the right. Index 5 (binary 101) over
        // three steps: sibling on the left, then on the right, then on the left. The order
        // matters, since swapped halves give another hash.
        if (((index >> step) & 1) == 0)
            rt_hash(&prefix, 1, hash, rt_hash_length, sibling, rt_hash_length, next);
        else
            rt_hash(&prefix, 1, sibling, rt_hash_length, hash, rt_hash_length, next);
        std::memcpy(hash, next, rt_hash_length);
    }
    // memeql_sec returns non-zero for equal bytes, the opposite of memcmp.
    return memeql_sec(hash, root, rt_hash_length) ? rt_refusal::none : rt_refusal::root;
}

// Both values point into the request packet and hold only as long as it does.
struct request_view {
    rt_value nonce;
    rt_value versions;
};

// The && chain is ordered: each call uses what the one before it filled in. The nonce's length is
// settled here, so that check can compare rt_nonce_length bytes at once.
bool read_request(const uint8_t *request, size_t length, request_view *view) {
    rt_value body;
    rt_message message;
    return rt_unframe(request, length, &body) && rt_message_read(body.data, body.length, &message) &&
           rt_find(message, rt_tag_nonc, &view->nonce) && view->nonce.length == rt_nonce_length &&
           rt_find(message, rt_tag_ver, &view->versions) && version_list(view->versions);
}

// Fills *reading only after the last check, so a refused reply leaves it as the caller had it.
// Every rt_value here is a view into reply or request; nothing is copied out before the end.
rt_refusal check(const uint8_t *reply, size_t reply_length, const uint8_t *request, size_t request_length,
                 const uint8_t *key, rt_reading *reading, std::string *library_error) {
    request_view asked;
    if (!read_request(request, request_length, &asked))
        return rt_refusal::request;
    // Whole packets are compared, frames included; a reply of equal length passes.
    if (reply_length > request_length)
        return rt_refusal::longer_than_request;
    rt_value body;
    if (!rt_unframe(reply, reply_length, &body))
        return rt_refusal::frame;
    rt_message top;
    if (!rt_message_read(body.data, body.length, &top))
        return rt_refusal::header;

    rt_refusal why = rt_refusal::none;
    rt_value type, nonce, signature, path, index, srep_raw, cert_raw;
    rt_message srep, cert;
    if (!find_sized(top, rt_tag_type, 4, &type, &why))
        return why;
    if (rt_get32(type.data) != type_response)
        return rt_refusal::type;
    if (!find_sized(top, rt_tag_nonc, rt_nonce_length, &nonce, &why))
        return why;
    // This NONC stands outside the signed SREP. The match turns away replies to other requests
    // early; what ties the signature to this request is the Merkle path checked at the end.
    if (!memeql_sec(nonce.data, asked.nonce.data, rt_nonce_length))
        return rt_refusal::nonce;
    if (!find_sized(top, rt_tag_sig, signature_length, &signature, &why) ||
        !find_sized(top, rt_tag_indx, 4, &index, &why) ||
        !find_message(top, rt_tag_srep, &srep_raw, &srep, &why) ||
        !find_message(top, rt_tag_cert, &cert_raw, &cert, &why))
        return why;
    // PATH has no fixed length, and may be empty, so it is only looked up here; check_path judges
    // its length.
    if (!rt_find(top, rt_tag_path, &path))
        return rt_refusal::missing_tag;

    // Loaded only once the reply's outer form has passed, so a malformed reply is refused for its
    // own fault even where there is no library.
    ed25519_verify_function verify = load_ed25519(library_error);
    if (verify == nullptr)
        return rt_refusal::library;

    rt_value cert_signature, dele_raw;
    rt_message dele;
    // This SIG lies inside CERT and covers DELE; the SIG read from the top message covers SREP.
    // find_sized sets why but rt_find doesn't, so a why that is still none means DELE was missing.
    if (!find_sized(cert, rt_tag_sig, signature_length, &cert_signature, &why) ||
        !rt_find(cert, rt_tag_dele, &dele_raw))
        return why != rt_refusal::none ? why : rt_refusal::missing_tag;
    if (!signed_by(verify, key, delegation_context, sizeof delegation_context, dele_raw, cert_signature.data))
        return rt_refusal::delegation_signature;
    // DELE is taken apart only now, after its raw bytes have passed the signature check.
    if (!rt_message_read(dele_raw.data, dele_raw.length, &dele))
        return rt_refusal::header;
    rt_value delegated_key, mint, maxt;
    if (!find_sized(dele, rt_tag_pubk, rt_key_length, &delegated_key, &why) ||
        !find_sized(dele, rt_tag_mint, 8, &mint, &why) || !find_sized(dele, rt_tag_maxt, 8, &maxt, &why))
        return why;
    // Checked with the key from DELE, not with the long-term key, which signs only the delegation.
    if (!signed_by(verify, delegated_key.data, response_context, sizeof response_context, srep_raw,
                   signature.data))
        return rt_refusal::response_signature;

    rt_value version, versions, radius, midpoint, root;
    if (!find_sized(srep, rt_tag_ver, 4, &version, &why) ||
        !find_sized(srep, rt_tag_radi, 4, &radius, &why) ||
        !find_sized(srep, rt_tag_midp, 8, &midpoint, &why) ||
        !find_sized(srep, rt_tag_root, rt_hash_length, &root, &why))
        return why;
    if (!rt_find(srep, rt_tag_vers, &versions))
        return rt_refusal::missing_tag;
    if (!version_list(versions))
        return rt_refusal::field_length;
    uint64_t middle = rt_get64(midpoint.data);
    // Both ends belong to the range: a midpoint equal to MINT or MAXT passes. The radius plays no
    // part here. If MINT is greater than MAXT, no midpoint passes.
    if (middle < rt_get64(mint.data) || middle > rt_get64(maxt.data))
        return rt_refusal::outside_delegation;
    if (rt_get32(radius.data) == 0)
        return rt_refusal::radius;
    uint32_t chosen = rt_get32(version.data);
    // The version comes from the signed SREP and must stand in two lists: the one our request
    // offered, and the one the server signed as its own.
    if (!lists_version(asked.versions, chosen))
        return rt_refusal::version_not_offered;
    if (!lists_version(versions, chosen))
        return rt_refusal::version_not_listed;
    // PATH and INDX are not signed themselves; they count only because they must lead from our
    // request to the ROOT inside the signed SREP.
    why = check_path(path, rt_get32(index.data), request, request_length, root.data);
    if (why != rt_refusal::none)
        return why;

    reading->midpoint = middle;
    reading->radius = rt_get32(radius.data);
    reading->version = chosen;
    reading->valid_from = rt_get64(mint.data);
    reading->valid_until = rt_get64(maxt.data);
    return rt_refusal::none;
}

} // namespace

const char *rt_refusal_text(rt_refusal refusal) {
    // There is no default case, so a compiler that checks enum switches can point out a new
    // refusal without a text. The return after the switch serves a value outside the enum.
    switch (refusal) {
    case rt_refusal::none:
        return "the reply holds";
    case rt_refusal::library:
        return "no Ed25519 library to check its signatures";
    case rt_refusal::request:
        return "the request it answers is not a Roughtime request";
    case rt_refusal::longer_than_request:
        return "the reply is longer than its request";
    case rt_refusal::frame:
        return "the reply has no sound ROUGHTIM frame";
    case rt_refusal::header:
        return "a message header of the reply is damaged (offsets or tag order)";
    case rt_refusal::missing_tag:
        return "the reply lacks a tag it must hold";
    case rt_refusal::field_length:
        return "a value of the reply has the wrong length";
    case rt_refusal::type:
        return "the reply's TYPE is not 1";
    case rt_refusal::nonce:
        return "the reply answers another nonce";
    case rt_refusal::delegation_signature:
        return "the delegation is not signed by the server's long-term key";
    case rt_refusal::response_signature:
        return "the signed response is not signed by the delegated key";
    case rt_refusal::outside_delegation:
        return "the midpoint lies outside the delegation's validity";
    case rt_refusal::radius:
        return "the reply's radius is zero";
    case rt_refusal::path_length:
        return "the Merkle path is not a whole number of steps";
    case rt_refusal::path_too_long:
        return "the Merkle path is longer than 32 steps";
    case rt_refusal::index_bits:
        return "the Merkle index has bits set beyond its path";
    case rt_refusal::root:
        return "the Merkle path does not lead from the request to the signed root";
    case rt_refusal::version_not_offered:
        return "the reply's version was not offered";
    case rt_refusal::version_not_listed:
        return "the reply's version is not among its VERS";
    }
    return "the reply is refused";
}

rt_refusal rt_check_reply(const uint8_t *reply, size_t reply_length, const uint8_t *request,
                          size_t request_length, const uint8_t key[rt_key_length], rt_reading *reading,
                          std::string *library_error) {
    return check(reply, reply_length, request, request_length, key, reading, library_error);
}

} // namespace quodlet
