// The media library's allocation hooks and the MOV writer's flags, kept in the system's own
// registry (the library of this build takes no allocation hooks of its own).
#include "wbfile_internal.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex g_lock;
AvMemHooks g_hooks{};
std::atomic<int> g_bQtAudioTags{0};
std::atomic<int> g_nTrailerExtra{0};

} // namespace

void avmem_set_hooks(const AvMemHooks* h) {
    std::lock_guard g(g_lock);
    g_hooks = h != nullptr ? *h : AvMemHooks{};
}

AvMemHooks avmem_get_hooks() {
    std::lock_guard g(g_lock);
    return g_hooks;
}

void movenc_set_qt_audio_tags(int b) {
    g_bQtAudioTags = b != 0 ? 1 : 0;
    g_nTrailerExtra = 0;
}

void movenc_set_trailer_extra(int n) { g_nTrailerExtra = n; }
int movenc_get_qt_audio_tags() { return g_bQtAudioTags.load(); }
int movenc_get_trailer_extra() { return g_nTrailerExtra.load(); }
