#pragma once

#include <exception>
#include <optional>
#include <type_traits>

#include <QCoroTask>

namespace parvolane::test {

// Runs the event loop until the task ends and returns its value or rethrows its failure.
// (QCoro::waitFor alone never returns when the awaited task throws.)
template <typename T> T await(QCoro::Task<T> task) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        auto wrapper = [&]() -> QCoro::Task<> {
            try {
                co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
        };
        QCoro::waitFor(wrapper());
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        auto wrapper = [&]() -> QCoro::Task<> {
            try {
                result.emplace(co_await std::move(task));
            } catch (...) {
                error = std::current_exception();
            }
        };
        QCoro::waitFor(wrapper());
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

} // namespace parvolane::test
