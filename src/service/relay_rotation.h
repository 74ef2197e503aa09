#pragma once
// Aggregate relays: several relay profiles under one entry, one of which serves
// each model request, chosen by the aggregate's strategy. The protocol proxy
// keeps one rotation state in its cache and asks it for the member of each
// request; the rotation itself is here.
#include <cstdint>
#include <expected>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "settings/settings.h"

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
    // The general error that carries this one's text: a refusal only the
    // user can mend (the aggregate or its members need editing).
    Error to_error() const { return Error(display_text()).as_user_refusal(); }
    bool operator==(const AggregateRelayError&) const = default;
};

template <class T>
using RotationResult = std::expected<T, AggregateRelayError>;

// Conversations stuck to a member, least recently used forgotten first.
class StickyConversations {
public:
    explicit StickyConversations(std::size_t limit = 4096) : limit_(limit) {}
    std::optional<std::string> find(const std::string& key);
    void insert(const std::string& key, std::string relay_id);
    std::size_t size() const { return index_.size(); }

private:
    using Entry = std::pair<std::string, std::string>;
    std::size_t limit_;
    std::list<Entry> order_;  // most recent first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

struct AggregateRotationState {
    std::string aggregate_id;
    std::string name;
    std::vector<settings::AggregateRelayMember> members;
    settings::AggregateRelayStrategy strategy = settings::AggregateRelayStrategy::Failover;
    StickyConversations sticky;
    std::uint64_t failover_index = 0;
    std::uint64_t round_robin_cursor = 0;
    std::uint64_t weighted_cursor = 0;
};

inline constexpr std::size_t kStickyConversationLimit = 4096;

// The members checked against the relay profiles (a later profile with an
// equal id replaces an earlier one): none, one naming no profile, or one whose
// profile lacks a base URL or key is an error.
RotationResult<void> aggregate_check_members(const std::vector<settings::RelayProfile>& profiles,
                                             const settings::AggregateRelayProfile& aggregate);

RotationResult<AggregateRotationState> relay_rotation_active_aggregate(const settings::BackendSettings& settings);

// The relay ids of the members that may serve a request (a model that only
// some members list is served by those); null: every member may.
using ServingMembers = const std::vector<std::string>*;
bool member_serves(ServingMembers serving, std::string_view relay_id);

// The member of the next request, chosen by the strategy among the serving
// members: the strategy's next position that holds a serving member, the
// positions passed over used up as if they had served.
RotationResult<settings::RelayProfile> relay_rotation_next(AggregateRotationState& state,
                                                           const settings::BackendSettings& settings,
                                                           const std::optional<std::string>& conversation_key,
                                                           ServingMembers serving = nullptr);
// After a failed attempt on `failed_relay_id` (none: not a member's attempt):
// a failover aggregate moves to the member after the one that failed.
void relay_rotation_failed(AggregateRotationState& state, std::optional<std::string_view> failed_relay_id);
RotationResult<settings::RelayProfile> relay_rotation_peek(const AggregateRotationState& state,
                                                           const settings::BackendSettings& settings);
std::optional<settings::RelayProfile> relay_rotation_member_profile(const settings::BackendSettings& settings,
                                                                    std::string_view relay_id);

// The relay id at position `cursor` of the weighted list (each member repeated
// by its weight, once for weight 0), found without building the list.
const std::string& weighted_member_at(const std::vector<settings::AggregateRelayMember>& members,
                                      std::uint64_t cursor);
std::uint64_t weighted_length(const std::vector<settings::AggregateRelayMember>& members);

}  // namespace vv::service
