#include "links/network_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <utility>

#include "core/threads.h"

namespace bridge {

namespace net = boost::asio;

struct NetworkLoop::Impl {
  // One thread runs it: the io_context may skip the locking a pool of threads would need.
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{
      net::make_work_guard(ioc)};
  std::thread thread;
};

NetworkLoop::NetworkLoop() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] {
    threads::nameThisThread(threads::kWsNetwork);
    impl->ioc.run();
  });
}

NetworkLoop::~NetworkLoop() {
  impl_->work.reset();
  impl_->thread.join();
}

net::io_context& NetworkLoop::context() { return impl_->ioc; }

void NetworkLoop::post(std::function<void()> task) { net::post(impl_->ioc, std::move(task)); }

bool NetworkLoop::onLoopThread() const {
  return impl_->thread.get_id() == std::this_thread::get_id();
}

}  // namespace bridge
