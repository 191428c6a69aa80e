// KeyValues text parser: one forward pass over a writable, terminated buffer. Tokens are cut
// out in place with zero bytes; only completed pairs and block names are copied.
#include "keyvalues/vdf.h"

#include "core/qvl_core.h"
#include "core/qvl_text.hpp"
#include "keyvalues/vdf_load.hpp"
#include "keyvalues/vdf_pair.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

enum byte_class : uint8_t {
    kOrdinary,
    kEnd,
    kCarriageReturn,
    kLineFeed,
    kSlash,
    kOpen,
    kClose,
    kBlank,
    kQuote,
};

constexpr auto kClasses = [] {
    struct table {
        uint8_t of[256];
    } t{};
    t.of[0] = kEnd;
    t.of[static_cast<uint8_t>('\r')] = kCarriageReturn;
    t.of[static_cast<uint8_t>('\n')] = kLineFeed;
    t.of[static_cast<uint8_t>('/')] = kSlash;
    t.of[static_cast<uint8_t>('{')] = kOpen;
    t.of[static_cast<uint8_t>('}')] = kClose;
    t.of[static_cast<uint8_t>(' ')] = kBlank;
    t.of[static_cast<uint8_t>('\t')] = kBlank;
    t.of[static_cast<uint8_t>('"')] = kQuote;
    return t;
}();

// Bytes that end the body of a quoted token.
constexpr auto kQuotedStops = [] {
    struct table {
        bool of[256];
    } t{};
    t.of[0] = true;
    t.of[static_cast<uint8_t>('"')] = true;
    t.of[static_cast<uint8_t>('\r')] = true;
    t.of[static_cast<uint8_t>('\n')] = true;
    return t;
}();

byte_class class_of(const char* p) {
    return static_cast<byte_class>(kClasses.of[static_cast<uint8_t>(*p)]);
}

constexpr size_t kNameCapacity = sizeof(vdf_ctx::name);

void new_line(vdf_ctx* ctx) {
    ctx->lines += 1;
    ctx->tokens[0] = nullptr;
    ctx->tokens[1] = nullptr;
    ctx->token_index = 0;
}

void set_pending_name(vdf_ctx* ctx, const char* token) {
    const void* end = std::memchr(token, 0, kNameCapacity);
    size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - token) : kNameCapacity;
    if (length == kNameCapacity) {
        length = kNameCapacity - 1;
        log_error("Block name longer than %u bytes, cut to its first %u (Line: %u)\n",
                  static_cast<unsigned>(kNameCapacity - 1), static_cast<unsigned>(kNameCapacity - 1),
                  ctx->lines);
    }
    std::memcpy(ctx->name, token, length);
    ctx->name[length] = '\0';
}

// Where the main pass saw a quoted token of the current line end, so that completing the line
// need not measure it again; null where not known.
struct token_ends {
    const char* of[2] = {nullptr, nullptr};
};

std::string_view token_text(const char* start, const char* end) {
    return end ? std::string_view(start, static_cast<size_t>(end - start)) : std::string_view(start);
}

void complete_line(vdf_ctx* ctx, token_ends* ends = nullptr) {
    if (ctx->tokens[0]) {
        if (ctx->tokens[1]) {
            if (ends) {
                qvl::vdf::append_pair(ctx->current, token_text(ctx->tokens[0], ends->of[0]),
                                      token_text(ctx->tokens[1], ends->of[1]));
            } else {
                vdf_kv_append(ctx->current, ctx->tokens[0], ctx->tokens[1]);
            }
        } else {
            set_pending_name(ctx, ctx->tokens[0]);
            ctx->expect_block = 1;
        }
    }
    if (ends) *ends = token_ends{};
    new_line(ctx);
}

// Moves to the next line feed (or the end of the text), cutting carriage returns on the way.
char* skip_to_line_feed(char* p) {
    for (;; ++p) {
        if (*p == '\n' || *p == '\0') return p;
        if (*p == '\r') *p = '\0';
    }
}

void begin_token(vdf_ctx* ctx, char* start) {
    if (ctx->token_index >= 2) return;
    ctx->tokens[ctx->token_index] = start;
    if (ctx->expect_block) {
        log_error("Unexpected token '%s' (Line: %u)\n", qvl::printable(ctx->name).c_str(), ctx->lines);
        ctx->errors += 1;
    }
}

bool slot_open(const vdf_ctx* ctx) {
    return ctx->token_index < 2 && !ctx->tokens[ctx->token_index];
}

// Scans a quoted body starting at p; returns where the main pass continues.
char* scan_quoted(vdf_ctx* ctx, char* p, token_ends* ends = nullptr) {
    const uint32_t slot = ctx->token_index;
    // Unrolled: most quoted bodies in maps are a few dozen bytes of numbers.
    for (;;) {
        if (kQuotedStops.of[static_cast<uint8_t>(p[0])]) break;
        if (kQuotedStops.of[static_cast<uint8_t>(p[1])]) {
            p += 1;
            break;
        }
        if (kQuotedStops.of[static_cast<uint8_t>(p[2])]) {
            p += 2;
            break;
        }
        if (kQuotedStops.of[static_cast<uint8_t>(p[3])]) {
            p += 3;
            break;
        }
        p += 4;
    }
    switch (*p) {
    case '"':
        *p = '\0';
        if (ends && slot < 2) ends->of[slot] = p;
        return p + 1;
    case '\r':
        *p = '\0';
        log_error("Unexpected end of line character (Line: %u)\n", ctx->lines);
        return p + 1;
    case '\n':
        *p = '\0';
        log_error("Unexpected end of line character (Line: %u)\n", ctx->lines);
        complete_line(ctx, ends);
        return p + 1;
    default:
        return p; // end of text
    }
}

void open_or_close(vdf_ctx* ctx, char brace) {
    if (brace == '{') {
        if (ctx->tokens[0] || !ctx->expect_block) {
            log_error("Unexpected token '{' (Line: %u)\n", ctx->lines);
            ctx->errors += 1;
        }
        ctx->expect_block = 0;
        ctx->current = vdf_create_node(ctx->current, ctx->name);
        return;
    }
    // Never climb above the node the caller handed in, even when that node has a parent of its own.
    if (ctx->current != ctx->root && ctx->current->parent) {
        ctx->current = ctx->current->parent;
    } else {
        log_error("Unexpected token '}' (Line: %u)\n", ctx->lines);
        ctx->errors += 1;
    }
}

void run_pass(vdf_ctx* ctx) {
    char* p = ctx->cursor;
    token_ends ends;
    for (;;) {
        switch (class_of(p)) {
        case kEnd:
            ctx->cursor = p;
            return;
        case kCarriageReturn:
            *p++ = '\0';
            break;
        case kLineFeed:
            *p = '\0';
            complete_line(ctx, &ends);
            ++p;
            break;
        case kSlash:
            if (p[1] != '/') goto ordinary;
            *p = '\0';
            complete_line(ctx, &ends);
            p = skip_to_line_feed(p + 1);
            if (*p == '\n') ++p; // the comment's line was counted when it was completed
            break;
        case kOpen:
        case kClose:
            ctx->cursor = p;
            open_or_close(ctx, *p);
            // Cutting at the brace ends an unquoted token that runs straight into it.
            *p = '\0';
            p = skip_to_line_feed(p + 1);
            if (*p == '\n') {
                ctx->lines += 1;
                ++p;
            }
            break;
        case kBlank:
            *p++ = '\0';
            if (ctx->token_index < 2 && ctx->tokens[ctx->token_index]) ctx->token_index += 1;
            // Only the first blank of a run can close a token; the rest are just cut.
            while (class_of(p) == kBlank) *p++ = '\0';
            break;
        case kQuote:
            if (!slot_open(ctx)) {
                ++p;
                break;
            }
            *p = '\0';
            ctx->cursor = p + 1;
            begin_token(ctx, p + 1);
            p = scan_quoted(ctx, p + 1, &ends);
            break;
        case kOrdinary:
        ordinary:
            if (slot_open(ctx)) {
                ctx->cursor = p;
                begin_token(ctx, p);
            }
            // The rest of the run neither starts nor ends anything.
            ++p;
            while (class_of(p) == kOrdinary) ++p;
            break;
        }
    }
}

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};

} // namespace

namespace qvl::vdf {

file_read load_into(const char* path, vdf_node* node) {
    int64_t size = 0;
    std::unique_ptr<char, free_deleter> text(fs_disk_open_read(path, 1, &size));
    if (!text) return {};
    char* bytes = text.get();
    bytes[size] = '\0';
    // The pass stops at the first zero byte; say so rather than drop the rest silently.
    if (const void* zero = std::memchr(bytes, 0, static_cast<size_t>(size))) {
        const char* at = static_cast<const char*>(zero);
        uint32_t line = 1;
        for (const char* q = bytes; q < at; ++q) line += *q == '\n';
        log_warn("Text file '%s' holds a zero byte on line %u; the rest of it is not read\n",
                 qvl::printable(path, qvl::kShownPath).c_str(), line);
    }
    vdf_ctx ctx{};
    ctx.root = node;
    ctx.current = node;
    ctx.lines = 1;
    vdf_parse_feedbuffer(&ctx, bytes);
    return {true, ctx.current != node, ctx.lines};
}

} // namespace qvl::vdf

extern "C" {

void vdf_newln(vdf_ctx* ctx) {
    new_line(ctx);
}

void vdf_endl(vdf_ctx* ctx) {
    complete_line(ctx);
}

int32_t vdf_line_control(vdf_ctx* ctx) {
    if (*ctx->cursor == '\r') {
        *ctx->cursor = '\0';
        return 1;
    }
    if (*ctx->cursor == '\n') {
        *ctx->cursor = '\0';
        complete_line(ctx);
        return 2;
    }
    return 0;
}

void vdf_wait_endl(vdf_ctx* ctx) {
    ctx->cursor = skip_to_line_feed(ctx->cursor);
}

// The cursor is on the first byte after the opening quote; it is left where the pass goes on.
void vdf_parse_string(vdf_ctx* ctx) {
    ctx->cursor = scan_quoted(ctx, ctx->cursor);
}

int32_t vdf_parse_structure(vdf_ctx* ctx) {
    const char c = *ctx->cursor;
    if (c != '{' && c != '}') return 0;
    open_or_close(ctx, c);
    return 1;
}

void vdf_parse_begin_token(vdf_ctx* ctx, char* start) {
    begin_token(ctx, start);
}

void vdf_parse_feedbuffer(vdf_ctx* ctx, char* text) {
    if (!ctx->current) ctx->current = ctx->root;
    if (!ctx->current || !text) return;
    ctx->name[kNameCapacity - 1] = '\0';
    ctx->cursor = text;
    run_pass(ctx);
}

int32_t vdf_load_into(const char* path, vdf_node* node) {
    return qvl::vdf::load_into(path, node).read ? 1 : 0;
}

vdf_node* vdf_open_file(const char* path) {
    vdf_node* root = vdf_create_node(nullptr, nullptr);
    if (vdf_load_into(path, root)) return root;
    vdf_free_r(root);
    return nullptr;
}

} // extern "C"
