// The main loop's part of the USB hand-off and the watchdog's tick, played by a test: a new
// "second" and one sys_usb_handle_event every 100 ms.
#pragma once

#include "sys.h"
#include "wdt_msg.h"
#include "sys_mainloop.h"

#include <atomic>
#include <chrono>
#include <thread>

class MainLoopStandIn {
public:
    MainLoopStandIn()
        : m_thread([this] {
              while (!m_bStop) {
                  nWdtTick = nWdtTick.load() + 1;
                  sys_usb_handle_event();
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    ~MainLoopStandIn() {
        m_bStop = true;
        m_thread.join();
    }
    MainLoopStandIn(const MainLoopStandIn&) = delete;
    MainLoopStandIn& operator=(const MainLoopStandIn&) = delete;

private:
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};
