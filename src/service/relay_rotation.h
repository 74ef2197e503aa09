#pragma once
// Aggregate relays: several relay profiles under one entry, one of which serves
// each model request, chosen by the aggregate's strategy.
#include <string>

#include "common/error.h"

namespace vv::service {

// Why an aggregate could not be resolved; shown to the user by its text.
struct AggregateRelayError {
    enum class Kind { NoActiveAggregate, EmptyAggregateMembers, UnknownMemberRelay, InvalidMemberRelay };
    Kind kind = Kind::NoActiveAggregate;
    std::string aggregate_id;
    std::string relay_id;

    static AggregateRelayError no_active_aggregate() { return {Kind::NoActiveAggregate, {}, {}}; }
    static AggregateRelayError empty_members(std::string aggregate_id) {
        return {Kind::EmptyAggregateMembers, std::move(aggregate_id), {}};
    }
    static AggregateRelayError unknown_member(std::string aggregate_id, std::string relay_id) {
        return {Kind::UnknownMemberRelay, std::move(aggregate_id), std::move(relay_id)};
    }
    static AggregateRelayError invalid_member(std::string aggregate_id, std::string relay_id) {
        return {Kind::InvalidMemberRelay, std::move(aggregate_id), std::move(relay_id)};
    }

    std::string display_text() const;
    // The general error that carries this one's text.
    Error to_error() const { return Error(display_text()); }
    bool operator==(const AggregateRelayError&) const = default;
};

}  // namespace vv::service
