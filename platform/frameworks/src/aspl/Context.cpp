/*
 * Builds a context from the given tracer and a new dispatcher.
 */
#include <aspl/Context.hpp>

#include <utility>

namespace aspl {

Context::Context(std::shared_ptr<aspl::Tracer> tracer)
    : Tracer(std::move(tracer)), Dispatcher(std::make_shared<aspl::Dispatcher>()) {}

} // namespace aspl
