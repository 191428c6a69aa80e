// Lifetime of a loaded model mesh: release and reset to the empty mesh.
#include "studiomodel/studiomodel.h"

#include <cstdlib>

extern "C" {

void mdl_free(mdl_mesh* mesh) {
    if (!mesh) return;
    std::free(mesh->indices);
    std::free(mesh->vertices);
}

// The box is left alone: callers keep it even for a model whose triangles failed to load.
void mdl_error(mdl_mesh* mesh) {
    if (!mesh) return;
    mesh->indices = nullptr;
    mesh->num_indices = 0;
    mesh->vertices = nullptr;
    mesh->num_vertices = 0;
}

} // extern "C"
