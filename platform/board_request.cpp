/*
 * Keeps registered names and callbacks in one mutex-guarded list; the first valid registration
 * starts a detached polling thread, which calls a callback only when it removed that name's
 * request file itself.
 */
#include "board_request.h"

#include "board.h"
#include "thread_name.h"

#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct Request {
    std::string szName;
    void (*pFn)();
};

std::mutex g_lock;
std::vector<Request> g_requests;
bool g_bStarted = false;

void watch() {
    plat_thread_set_name("board_req_watch");
    for (;;) {
        std::vector<Request> list;
        {
            std::lock_guard g(g_lock);
            // Copying under the lock lets callbacks run unlocked, so a callback may register
            // another name without deadlock.
            list = g_requests;
        }
        for (const Request& r : list) {
            const std::string path = plat_path("/tmp/" + r.szName + ".req");
            if (::unlink(path.c_str()) == 0) r.pFn();
        }
        ::usleep(200000);
    }
}

} // namespace

void plat_on_board_request(const char* szName, void (*pFn)()) {
    if (szName == nullptr || pFn == nullptr) return;
    std::lock_guard g(g_lock);
    g_requests.push_back({szName, pFn});
    if (!g_bStarted) {
        g_bStarted = true;
        std::thread(watch).detach();
    }
}
