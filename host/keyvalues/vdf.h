/* KeyValues text: tree, accessors, line parser and writer. */
#ifndef QVL_VDF_H
#define QVL_VDF_H

#include "core/qvl_types.h"

/* Declares a KeyValues tree, its accessors and writer, and a parser that fills it in one forward
   pass with a vdf_ctx as the state its steps share. When a line ends, two tokens become a pair on
   the current node, while a single token becomes the name of the block that the next opening brace
   creates; a closing brace returns to the parent. */
QVL_EXTERN_C_BEGIN

/* KeyValues tree. */
typedef struct vdf_kv {
    char* key;   /* owns one block: key, terminator, value, terminator */
    char* value; /* points into the key's block */
} vdf_kv;

typedef struct vdf_node {
    char* name;
    struct vdf_node* parent;
    struct vdf_node** children; /* stretchy buffer */
    vdf_kv* pairs;              /* stretchy buffer */
    int32_t xref_flags;
    int32_t xref_index;
} vdf_node;

#if UINTPTR_MAX == 0xffffffffffffffffu
QVL_STATIC_ASSERT(sizeof(vdf_kv) == 16, "vdf_kv layout");
QVL_STATIC_ASSERT(sizeof(vdf_node) == 40, "vdf_node layout");
#endif

/* Tree and accessors. */
vdf_node* vdf_create_node(vdf_node* parent, const char* name);
char* vdf_kv_append(vdf_node* node, const char* key, const char* value);
void vdf_free_r(vdf_node* node);

vdf_node* vdf_next(const vdf_node* node, const char* name, uint32_t* iterator);
const char* kv_get(const vdf_node* node, const char* key, const char* def);
const char* kv_iter(const vdf_node* node, const char* key, uint32_t* iterator);
int32_t kv_get_int(const vdf_node* node, const char* key, int32_t def);
float kv_get_float(const vdf_node* node, const char* key, float def);

typedef void (*vdf_converter)(const char* token, void* element);
void vdf_str_to_int(const char* token, void* element);
void vdf_str_to_float(const char* token, void* element);
void vdf_str_to_double(const char* token, void* element);
void kv_parse_array(const char* text, uint32_t stride, uint32_t count, vdf_converter converter, void* out);
void kv_int_array(const vdf_node* node, const char* key, uint32_t count, int32_t* out);
void kv_float_array(const vdf_node* node, const char* key, uint32_t count, float* out);
void kv_double_array(const vdf_node* node, const char* key, uint32_t count, double* out);

/* Parser. */
typedef struct vdf_ctx {
    char name[2048];
    vdf_node* root;
    uint32_t lines;
    uint32_t errors;
    /* Set when a line ends with one token, cleared by '{'; a token begun in between counts as an
       error. */
    int32_t expect_block;
    char* tokens[2];
    /* Advances at the first blank after a token; at 2, further tokens on the line are ignored. */
    uint32_t token_index;
    char* cursor;
    /* Never climbs above root, so a value other than root at the end means an unclosed block. */
    vdf_node* current;
} vdf_ctx;

void vdf_newln(vdf_ctx* ctx);
void vdf_endl(vdf_ctx* ctx);
/* Gives 1 for a carriage return, 2 for a line feed, which also completes the line, else 0; the
   cursor stays put. */
int32_t vdf_line_control(vdf_ctx* ctx);
void vdf_wait_endl(vdf_ctx* ctx);
void vdf_parse_string(vdf_ctx* ctx);
int32_t vdf_parse_structure(vdf_ctx* ctx);
void vdf_parse_begin_token(vdf_ctx* ctx, char* start);
/* Cuts tokens by writing zero bytes into text, so it must be writable and terminated. */
void vdf_parse_feedbuffer(vdf_ctx* ctx, char* text);
/* Gives 1 once the file was read, even if the parse counted errors. */
int32_t vdf_load_into(const char* path, vdf_node* node);
vdf_node* vdf_open_file(const char* path);

/* Writer. */
void vdf_out_indent(int32_t count, FILE* file);
void vdf_out(const vdf_node* node, int32_t depth, int32_t with_header, FILE* file);
void vdf_save(const vdf_node* node, const char* path);
void vdf_print(const vdf_node* node);

QVL_EXTERN_C_END

#endif
