// Banded rendering: a display list of placed triangles, binned into horizontal bands of the image
// and rasterized band by band on a pool of threads, each band into a buffer of its own.
#include "raster/qvl_raster.h"
#include "raster/qvl_raster_detail.hpp"

#include "core/qvl_core.h"
#include "core/qvl_placement.hpp"
#include "core/qvl_threads.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

struct qvl_display_list {
    // One call's placement: the origin every triangle of the batch carries and the inverse
    // transpose its normals take.
    struct batch {
        v3f origin;
        float n[9];
    };
    struct triangle {
        v3f position[3]; // placed
        v3f normal[3];   // as given; placed only when the triangle wins a sample
        uint32_t batch;
    };
    std::vector<batch> batches;
    std::vector<triangle> triangles;
    // Props met before their models were loaded, each to go in before triangles[at].
    struct deferred_prop {
        size_t at;
        int32_t model;
        m4x3f placement;
    };
    std::vector<deferred_prop> deferred;
    uint64_t counted = 0; // triangles the recording walk counted against its budget
};

namespace qvl {

void dl_defer_prop(qvl_display_list* list, int32_t model, const m4x3f& placement) {
    list->deferred.push_back({list->triangles.size(), model, placement});
}

void dl_place_deferred(qvl_display_list* list,
                       const std::function<bool(qvl_display_list&, int32_t, const m4x3f&)>& place) {
    if (list->deferred.empty()) return;
    std::vector<qvl_display_list::triangle> recorded = std::move(list->triangles);
    std::vector<qvl_display_list::deferred_prop> deferred = std::move(list->deferred);
    list->triangles.clear();
    list->deferred.clear();
    list->triangles.reserve(recorded.size());
    size_t next = 0;
    for (const auto& prop : deferred) {
        list->triangles.insert(list->triangles.end(), recorded.begin() + static_cast<std::ptrdiff_t>(next),
                               recorded.begin() + static_cast<std::ptrdiff_t>(prop.at));
        next = prop.at;
        if (!place(*list, prop.model, prop.placement)) return; // the walk would have stopped here
    }
    list->triangles.insert(list->triangles.end(), recorded.begin() + static_cast<std::ptrdiff_t>(next),
                           recorded.end());
}

void dl_take_deferred(qvl_display_list* list, const std::function<bool(int32_t, const m4x3f&)>& take) {
    std::vector<qvl_display_list::deferred_prop> deferred = std::move(list->deferred);
    list->deferred.clear();
    for (const auto& prop : deferred) {
        if (!take(prop.model, prop.placement)) return;
    }
}

void dl_set_counted(qvl_display_list* list, uint64_t triangles) {
    list->counted = triangles;
}

uint64_t dl_counted(const qvl_display_list* list) {
    return list->counted;
}

} // namespace qvl

namespace {

// Fragments and depth of one band stay within a few MB, so that a band being drawn sits in the
// caches instead of streaming through memory.
constexpr uint64_t kBandBytes = uint64_t{4} << 20;
// Enough bands per thread that one slow band (a dense part of the level) does not leave the other
// threads idle at the end.
constexpr uint32_t kBandsPerThread = 4;

// Jobs of the banded renderer. Workers start on first use and stay for the rest of the process; the
// calling thread takes part as worker 0.
class thread_pool {
public:
    thread_pool() = default;
    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    // Runs job(worker) on `threads` threads at once and returns when every one has returned.
    void run(uint32_t threads, const std::function<void(uint32_t)>& job) {
        // A job started from inside a job (a resolve function that itself draws) runs alone on its
        // thread: the workers are busy with the outer one.
        if (threads <= 1 || in_job) {
            job(0);
            return;
        }
        std::unique_lock<std::mutex> serial(run_mutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A thread that cannot be started (a process or memory limit) leaves the job to the
            // ones running: bands go to whoever takes them, so the bytes are the same.
            while (workers_.size() + 1 < threads) {
                const auto index = static_cast<uint32_t>(workers_.size() + 1);
                try {
                    workers_.emplace_back([this, index](std::stop_token stop) { work(stop, index); });
                } catch (const std::system_error& e) {
                    qvl::report_thread_shortfall(index, threads, e.what());
                    break;
                } catch (const std::bad_alloc&) {
                    qvl::report_thread_shortfall(index, threads, "out of memory");
                    break;
                }
            }
            threads = std::min(threads, static_cast<uint32_t>(workers_.size() + 1));
            job_ = &job;
            taking_part_ = threads - 1;
            running_ = threads - 1;
            error_ = nullptr;
            ++generation_;
        }
        wake_.notify_all();
        in_job = true;
        std::exception_ptr own;
        try {
            job(0);
        } catch (...) {
            own = std::current_exception();
        }
        in_job = false;
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return running_ == 0; });
        job_ = nullptr;
        // The job's state lives on the caller's stack: what a worker threw is handed on only once
        // every worker has left it.
        if (!own) own = error_;
        error_ = nullptr;
        lock.unlock();
        if (own) std::rethrow_exception(own);
    }

private:
    void work(std::stop_token stop, uint32_t index) {
        in_job = true;
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!wake_.wait(lock, stop, [&] { return generation_ != seen; })) return;
            seen = generation_;
            if (index > taking_part_) continue;
            const std::function<void(uint32_t)>* job = job_;
            lock.unlock();
            std::exception_ptr thrown;
            try {
                (*job)(index);
            } catch (...) {
                thrown = std::current_exception();
            }
            lock.lock();
            if (thrown && !error_) error_ = thrown;
            if (--running_ == 0) done_.notify_all();
        }
    }

    static thread_local bool in_job;
    std::mutex run_mutex_; // one job at a time
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable done_;
    const std::function<void(uint32_t)>* job_ = nullptr;
    std::exception_ptr error_; // the first a worker threw in the current job
    uint32_t taking_part_ = 0;
    uint32_t running_ = 0;
    uint64_t generation_ = 0;
    std::vector<std::jthread> workers_; // last, so the threads are joined before the rest goes
};

thread_local bool thread_pool::in_job = false;

thread_pool& pool() {
#ifdef _WIN32
    // Windows ends a process's other threads itself when it exits; joining them from a static
    // destructor during exit can wait for ever there, so the pool lives until the process ends.
    static thread_pool& instance = *new thread_pool;
#else
    static thread_pool instance;
#endif
    return instance;
}

std::atomic<int32_t> g_threads{0};
std::atomic<bool> g_reported{false};

uint32_t thread_count() {
    const int32_t set = g_threads.load(std::memory_order_relaxed);
    return static_cast<uint32_t>(set > 0 ? set : qvl_core_count());
}

// Rows per band for a target, within kBandBytes, and no more than gives each thread a few bands.
uint32_t band_rows(const qvl_target& target, uint32_t threads) {
    const uint64_t row_bytes = static_cast<uint64_t>(target.width) *
                               static_cast<uint64_t>(target.num_samples) *
                               (static_cast<uint64_t>(target.shader->stride) + sizeof(float));
    uint64_t rows = row_bytes == 0 ? target.height : kBandBytes / row_bytes;
    if (threads > 1) {
        const uint64_t spread = (static_cast<uint64_t>(target.height) + threads * kBandsPerThread - 1) /
                                (static_cast<uint64_t>(threads) * kBandsPerThread);
        rows = std::min(rows, spread);
    }
    rows = std::clamp<uint64_t>(rows, 1, target.height);
    return static_cast<uint32_t>(rows);
}

// The triangles of each band, in drawing order: indices[offsets[b] .. offsets[b + 1]).
struct bins {
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> indices;
};

bins bin_triangles(const qvl_target& target, const qvl_display_list& list, uint32_t rows, uint32_t bands) {
    const size_t count = list.triangles.size();
    std::vector<uint32_t> first(count), last(count);
    bins b;
    b.offsets.assign(static_cast<size_t>(bands) + 1, 0);
    for (size_t t = 0; t < count; ++t) {
        const auto& tri = list.triangles[t];
        uint32_t top = 0, bottom = 0;
        if (!qvl::triangle_rows(target, tri.position[0], tri.position[1], tri.position[2], top, bottom)) {
            first[t] = 1;
            last[t] = 0; // in no band
            continue;
        }
        first[t] = top / rows;
        last[t] = bottom / rows;
        for (uint32_t band = first[t]; band <= last[t]; ++band) ++b.offsets[band + 1];
    }
    for (size_t band = 0; band < bands; ++band) b.offsets[band + 1] += b.offsets[band];
    b.indices.resize(b.offsets[bands]);
    std::vector<uint64_t> fill(b.offsets.begin(), b.offsets.end() - 1);
    for (size_t t = 0; t < count; ++t) {
        for (uint32_t band = first[t]; band <= last[t]; ++band)
            b.indices[fill[band]++] = static_cast<uint32_t>(t);
    }
    return b;
}

// One thread's band buffers, allocated when it takes its first band and reused for the next.
struct band_store {
    std::unique_ptr<uint8_t[]> fragments;
    std::unique_ptr<float[]> depth;
    std::unique_ptr<uint8_t[]> cleared_row; // one row of cleared fragments
};

} // namespace

extern "C" {

qvl_display_list* qvl_dl_create(void) {
    return new (std::nothrow) qvl_display_list();
}

void qvl_dl_free(qvl_display_list* list) {
    delete list;
}

void qvl_dl_draw(qvl_display_list* list, const solidgen_vert* triangles, uint32_t count,
                 const m4x3f* transform) {
    if (!list || count == 0 || !triangles || !transform) return;
    qvl_display_list::batch batch{};
    batch.origin = qvl::place_point(*transform, triangles[0].origin);
    qvl::build_normal_matrix(*transform, batch.n);
    bool batch_added = false;
    for (uint32_t t = 0; t < count; ++t) {
        const solidgen_vert* tri = triangles + static_cast<size_t>(t) * 3;
        qvl_display_list::triangle placed{};
        for (int v = 0; v < 3; ++v) {
            placed.position[v] = qvl::place_point(*transform, tri[v].position);
            placed.normal[v] = tri[v].normal;
        }
        // Triangles that face away or are degenerate are never drawn on any grid; leaving them out
        // keeps the list to what the bands will draw.
        if (!qvl::drawable(placed.position[0], placed.position[1], placed.position[2])) continue;
        if (list->triangles.size() >= UINT32_MAX) {
            log_error("The display list holds %u triangles, as many as it can; the rest of the batch is "
                      "left out\n",
                      static_cast<unsigned>(UINT32_MAX));
            return;
        }
        if (!batch_added) {
            list->batches.push_back(batch);
            batch_added = true;
        }
        placed.batch = static_cast<uint32_t>(list->batches.size() - 1);
        list->triangles.push_back(placed);
    }
}

void qvl_dl_append(qvl_display_list* list, qvl_display_list* const* from, uint32_t count) {
    if (!list || (count && !from)) return;
    size_t triangles = list->triangles.size(), batches = list->batches.size();
    for (uint32_t k = 0; k < count; ++k) {
        if (!from[k] || from[k] == list) continue;
        triangles += from[k]->triangles.size(), batches += from[k]->batches.size();
    }
    if (triangles > UINT32_MAX) {
        log_error("The display list would hold more than %u triangles; the lists appended are left out\n",
                  static_cast<unsigned>(UINT32_MAX));
        return;
    }
    // Room for all of them at once: each triangle is copied once and the memory written once.
    list->triangles.reserve(triangles);
    list->batches.reserve(batches);
    for (uint32_t k = 0; k < count; ++k) {
        qvl_display_list* f = from[k];
        if (!f || f == list) continue;
        const size_t at = list->triangles.size();
        const auto first_batch = static_cast<uint32_t>(list->batches.size());
        list->batches.insert(list->batches.end(), f->batches.begin(), f->batches.end());
        list->triangles.insert(list->triangles.end(), f->triangles.begin(), f->triangles.end());
        for (size_t t = at; t < list->triangles.size(); ++t) list->triangles[t].batch += first_batch;
        for (qvl_display_list::deferred_prop d : f->deferred) {
            d.at += at;
            list->deferred.push_back(d);
        }
        list->counted += f->counted;
        *f = qvl_display_list{};
    }
}

void qvl_dl_each(const qvl_display_list* list, qvl_dl_triangle_fn fn, void* user) {
    if (!list || !fn) return;
    for (const qvl_display_list::triangle& placed : list->triangles) {
        const qvl_display_list::batch& batch = list->batches[placed.batch];
        const float* n = batch.n;
        solidgen_vert tri[3];
        for (int v = 0; v < 3; ++v) {
            const v3f a = placed.normal[v];
            v3f b = {n[0] * a.x + n[1] * a.y + n[2] * a.z, n[3] * a.x + n[4] * a.y + n[5] * a.z,
                     n[6] * a.x + n[7] * a.y + n[8] * a.z};
            const float len = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
            if (len > 0) b = {b.x / len, b.y / len, b.z / len};
            tri[v] = {placed.position[v], b, batch.origin};
        }
        fn(user, tri);
    }
}

} // extern "C"

namespace {

int32_t render_bands(const qvl_target* target, const qvl_display_list* list, qvl_band_fn resolve,
                     void* user) {
    if (!target || !list || !target->shader || !target->shader->frag || target->shader->stride < 1 ||
        target->width == 0 || target->height == 0 || target->num_samples < 1 || target->num_samples > 8) {
        log_error("Banded draw refused: the target has no size, samples or shader\n");
        return 1;
    }
    const qvl_target& t = *target;
    const uint32_t threads = thread_count();
    const uint32_t rows = band_rows(t, threads);
    const uint32_t bands = (t.height + rows - 1) / rows;
    const uint32_t used_threads = std::min(threads, bands);
    if (!g_reported.exchange(true)) {
        log_verbose("Drawing in bands of %u row%s (%d sample%s per pixel) on %u thread%s\n", rows,
                    rows == 1 ? "" : "s", t.num_samples, t.num_samples == 1 ? "" : "s", used_threads,
                    used_threads == 1 ? "" : "s");
    }

    const bins b = bin_triangles(t, *list, rows, bands);
    const size_t samples_per_row = static_cast<size_t>(t.width) * static_cast<size_t>(t.num_samples);
    const size_t stride = static_cast<size_t>(t.shader->stride);
    const size_t band_samples = samples_per_row * rows;

    std::atomic<uint32_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> out_of_memory{false};
    std::atomic<bool> threw_out_of_memory{false}; // in a shader's or resolve function's own allocation
    std::atomic<uint32_t> drawn{0};
    const auto take_bands = [&] {
        if (next.load(std::memory_order_relaxed) >= bands) return;
        // Buffers first, a band after: a thread that cannot have its buffers (an address-space
        // limit) takes no band and leaves its share to the threads that have theirs.
        band_store store;
        store.fragments.reset(new (std::nothrow) uint8_t[band_samples * stride]);
        store.depth.reset(new (std::nothrow) float[band_samples]);
        store.cleared_row.reset(new (std::nothrow) uint8_t[samples_per_row * stride]);
        if (!store.fragments || !store.depth || !store.cleared_row) {
            out_of_memory = true;
            return;
        }
        // One row cleared sample by sample, then copied into every band row: a call per sample of
        // every band costs as much as the resolve.
        uint8_t* fragment = store.cleared_row.get();
        if (void (*clear)(void*) = t.shader->clear) {
            for (size_t i = 0; i < samples_per_row; ++i, fragment += stride) clear(fragment);
        } else {
            std::memset(fragment, 0, samples_per_row * stride);
        }
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            const uint32_t band = next.fetch_add(1, std::memory_order_relaxed);
            if (band >= bands) return;
            const uint32_t first_row = band * rows;
            const uint32_t band_height = std::min(rows, t.height - first_row);
            const size_t count = samples_per_row * band_height;
            std::memset(store.depth.get(), 0, count * sizeof(float)); // 0.0f is all zero bits
            const size_t row_bytes = samples_per_row * stride;
            for (uint32_t r = 0; r < band_height; ++r)
                std::memcpy(store.fragments.get() + r * row_bytes, store.cleared_row.get(), row_bytes);
            const qvl::band_buffers buffers = {store.fragments.get(), store.depth.get(), first_row,
                                               band_height};
            for (uint64_t k = b.offsets[band]; k < b.offsets[band + 1]; ++k) {
                const auto& tri = list->triangles[b.indices[k]];
                const auto& batch = list->batches[tri.batch];
                qvl::raster_placed(t, buffers, tri.position, tri.normal, batch.origin, batch.n);
            }
            const qvl_band done = {target, store.fragments.get(), store.depth.get(), first_row, band_height};
            if (resolve && resolve(user, &done) != 0) failed = true;
            drawn.fetch_add(1, std::memory_order_relaxed);
        }
    };
    const std::function<void(uint32_t)> job = [&](uint32_t) {
        try {
            take_bands();
        } catch (const std::bad_alloc&) {
            threw_out_of_memory = true;
            failed = true;
        }
    };
    pool().run(used_threads, job);
    if (threw_out_of_memory) {
        log_error("Out of memory while drawing the bands: the image is not drawn\n");
    } else if (!failed && drawn.load() < bands) {
        // No thread had its buffers.
        log_error("Band buffers of %zu bytes could not be allocated: the image is not drawn\n",
                  band_samples * (stride + sizeof(float)));
        failed = true;
    } else if (out_of_memory) {
        log_verbose("Band buffers could not be allocated on every thread; the others drew the image\n");
    }
    return failed ? 1 : 0;
}

} // namespace

extern "C" {

int32_t qvl_render_bands(const qvl_target* target, const qvl_display_list* list, qvl_band_fn resolve,
                         void* user) {
    try {
        return render_bands(target, list, resolve, user);
    } catch (const std::bad_alloc&) {
        // The bins of a list of many triangles over many bands.
        log_error("Out of memory while sorting the triangles into bands: the image is not drawn\n");
        return 1;
    }
}

void qvl_set_threads(int32_t count) {
    const int32_t cap = qvl_thread_cap();
    if (count > cap) {
        log_warn("%d threads asked for; %d are used, four per core of the %d this process may run on\n",
                 count, cap, qvl_core_count());
        count = cap;
    }
    g_threads = count < 0 ? 0 : count;
}

int32_t qvl_thread_count(void) {
    return static_cast<int32_t>(thread_count());
}

} // extern "C"
