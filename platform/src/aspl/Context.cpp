/*
 * Bundles the tracer and dispatcher that objects share, making a default for either one passed as
 * null.
 */
#include <aspl/Context.hpp>

namespace aspl {

Context::Context(std::shared_ptr<aspl::Tracer> tracer, std::shared_ptr<aspl::Dispatcher> dispatcher)
    : tracer_(tracer ? std::move(tracer) : std::make_shared<aspl::Tracer>()),
      dispatcher_(dispatcher ? std::move(dispatcher) : std::make_shared<aspl::Dispatcher>()) {}

} // namespace aspl
