/*
 * Checks a service path and runs the platform client's coroutines to their end on the calling
 * thread. Both reads pass a coroutine to run, which starts it on the reader's one io_context and
 * drives that context until the completion handler has stored a result. With StopSignals the
 * context is driven in short slices, and a stop seen between two slices cancels the request and
 * gives an empty outcome. Because the context is shared, calls on one reader must not overlap.
 */
#include "platform_reader.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "rendering_decoder.h"
#include "vando/error/basic_error.h"
#include "vando/types/name.h"

namespace vando::stream_tool {

namespace {

// How often a thread waiting for an answer looks for a stop signal.
constexpr std::chrono::milliseconds kStopCheck{100};

template <class Name>
Result<Name> parse_name(std::string_view text, std::string_view what) {
  Result<Name, types::NameError> name = Name::try_from(text);
  if (!name)
    return fail(BasicVANDOError::owned(std::string(what) + ": " + name.error().to_string()));
  return std::move(*name);
}

// The JSON text of element `index`'s output (RenderingDecoder), or nothing past the end.
asio::awaitable<Result<std::optional<std::string>>> read_output(
    const platform::PlatformAPIStream& stream, std::uint64_t index) {
  // Lives in the coroutine frame, so it stays valid while get is suspended.
  RenderingDecoder decoder(index);
  Result<storage::MaybeRecord> record = co_await stream.get(index, decoder);
  if (!record) co_return fail(std::move(record).error());
  // A missing record means past the end. Otherwise get_if needs no check, since RenderingDecoder
  // puts a std::string into each record it makes.
  if (!record->has_value()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(*(*record)->get_if<std::string>()));
}

}  // namespace

Result<types::FullyQualifiedName> parse_service_path(std::string_view text) {
  const std::size_t first = text.find('/');
  // Without a first slash, second is npos too, so one test rejects both "a" and "a/b". "a/b/c"
  // gives 1 and 3; "a/b/c/d" fails on its third slash.
  const std::size_t second = first == std::string_view::npos ? first : text.find('/', first + 1);
  if (second == std::string_view::npos || text.find('/', second + 1) != std::string_view::npos) {
    return fail(BasicVANDOError::from_static("expected CLIENT/PROJECT/SERVICE"));
  }
  types::ClientName client =
      VANDO_TRY(parse_name<types::ClientName>(text.substr(0, first), "client name"));
  types::ProjectName project = VANDO_TRY(
      parse_name<types::ProjectName>(text.substr(first + 1, second - first - 1), "project name"));
  types::ServiceName service =
      VANDO_TRY(parse_name<types::ServiceName>(text.substr(second + 1), "service name"));
  return types::FullyQualifiedName{std::move(client), std::move(project), std::move(service)};
}

template <class T>
PlatformReader::Outcome<T> PlatformReader::run(asio::awaitable<Result<T>> operation,
                                               StopSignals* stop) {
  // The completion handler writes here by reference, so run must not return before that handler
  // has run.
  std::optional<Result<T>> result;
  asio::cancellation_signal cancel;
  // A context that ran out of work in an earlier call stays stopped, and running it would return
  // at once without this.
  context_.restart();
  asio::co_spawn(context_, std::move(operation),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&result](std::exception_ptr thrown, Result<T> value) {
                       if (thrown) {
                         result.emplace(fail(BasicVANDOError::from_static(
                             "the platform request ended with an exception")));
                       } else {
                         result.emplace(std::move(value));
                       }
                     }));
  if (stop == nullptr) {
    context_.run();
    return result;
  }
  while (!result) {
    // Returns as soon as the request has ended (the context then has no work left).
    context_.run_for(kStopCheck);
    // An answer that arrived during the slice wins over a stop signal.
    if (result) break;
    if (stop->stopped()) {
      // The request ends at once as cancelled; its outcome no longer matters.
      cancel.emit(asio::cancellation_type::all);
      // Drained to the end, as the handler still refers to this frame's result and the request to
      // its cancel signal.
      context_.restart();
      context_.run();
      return std::nullopt;
    }
    if (context_.stopped()) context_.restart();
  }
  return result;
}

PlatformReader::Outcome<std::uint64_t> PlatformReader::len(StopSignals* stop) {
  return run(stream_.len(), stop);
}

PlatformReader::Outcome<std::optional<std::string>> PlatformReader::output(std::uint64_t index,
                                                                           StopSignals* stop) {
  return run(read_output(stream_, index), stop);
}

}  // namespace vando::stream_tool
