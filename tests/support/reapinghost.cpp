// A front end that collects every child of its process itself, as GUI
// toolkits do: a thread waits for any child the moment it ends. It loads
// the backend library named first, scans one page and writes it to the
// file named second as a binary PNM. Its output says how the scan ended,
// how many bytes came of how many promised, and how many children the
// thread collected; its exit code is 0 only for a whole page.
#include <sane/sane.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BACKEND-LIBRARY OUT.pnm\n", argv[0]);
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto init = reinterpret_cast<SANE_Status (*)(SANE_Int *, SANE_Auth_Callback)>(dlsym(library, "sane_pelorin_init"));
    auto quit = reinterpret_cast<void (*)()>(dlsym(library, "sane_pelorin_exit"));
    auto open = reinterpret_cast<SANE_Status (*)(SANE_String_Const, SANE_Handle *)>(dlsym(library, "sane_pelorin_open"));
    auto close = reinterpret_cast<void (*)(SANE_Handle)>(dlsym(library, "sane_pelorin_close"));
    auto start = reinterpret_cast<SANE_Status (*)(SANE_Handle)>(dlsym(library, "sane_pelorin_start"));
    auto parameters =
        reinterpret_cast<SANE_Status (*)(SANE_Handle, SANE_Parameters *)>(dlsym(library, "sane_pelorin_get_parameters"));
    auto read = reinterpret_cast<SANE_Status (*)(SANE_Handle, SANE_Byte *, SANE_Int, SANE_Int *)>(
        dlsym(library, "sane_pelorin_read"));
    auto cancel = reinterpret_cast<void (*)(SANE_Handle)>(dlsym(library, "sane_pelorin_cancel"));
    if (!init || !quit || !open || !close || !start || !parameters || !read || !cancel)
        return 2;

    std::atomic<bool> running{true};
    std::atomic<int> collected{0};
    std::thread reaper([&] {
        // Already waiting when a child ends: it is usually first.
        while (running) {
            siginfo_t info{};
            if (waitid(P_ALL, 0, &info, WEXITED) == 0 && info.si_pid != 0)
                ++collected;
            else if (errno == ECHILD)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    SANE_Status st = init(nullptr, nullptr);
    SANE_Handle handle = nullptr;
    if (st == SANE_STATUS_GOOD)
        st = open("", &handle);
    SANE_Parameters p{};
    std::vector<unsigned char> page;
    if (st == SANE_STATUS_GOOD)
        st = start(handle);
    if (st == SANE_STATUS_GOOD)
        st = parameters(handle, &p);
    while (st == SANE_STATUS_GOOD) {
        SANE_Byte chunk[65536];
        SANE_Int len = 0;
        st = read(handle, chunk, sizeof chunk, &len);
        page.insert(page.end(), chunk, chunk + len);
    }
    if (handle) {
        cancel(handle);
        close(handle);
    }
    quit();
    running = false;
    reaper.join();

    const size_t promised = size_t(p.bytes_per_line) * size_t(p.lines > 0 ? p.lines : 0);
    std::printf("status %d bytes %zu of %zu collected %d\n", int(st), page.size(), promised, collected.load());
    if (st != SANE_STATUS_EOF || page.size() != promised || promised == 0)
        return 1;
    FILE *out = std::fopen(argv[2], "wb");
    if (!out)
        return 1;
    std::fprintf(out, "P%c\n%d %d\n255\n", p.format == SANE_FRAME_RGB ? '6' : '5', p.pixels_per_line, p.lines);
    std::fwrite(page.data(), 1, page.size(), out);
    return std::fclose(out) == 0 ? 0 : 1;
}
