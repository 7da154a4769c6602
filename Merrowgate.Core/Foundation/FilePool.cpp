#include "Foundation/FilePool.h"

#include <boost/asio/thread_pool.hpp>

namespace Merrowgate {

asio::any_io_executor FilePoolExecutor() {
    // Threads are joined at process exit, after main returns.
    static asio::thread_pool pool(4);
    return pool.get_executor();
}

} // namespace Merrowgate
