#include "service/relay_rotation.h"

#include <unordered_map>

#include <fmt/format.h>

#include "common/text.h"

namespace vv::service {

using settings::AggregateRelayStrategy;

std::string AggregateRelayError::display_text() const {
    switch (kind) {
        case Kind::NoActiveAggregate: return "未找到当前聚合供应商";
        case Kind::EmptyAggregateMembers: return fmt::format("聚合供应商「{}」没有成员", aggregate_id);
        case Kind::UnknownMemberRelay:
            return fmt::format("聚合供应商「{}」引用了不存在的供应商「{}」", aggregate_id, relay_id);
        case Kind::InvalidMemberRelay:
            return fmt::format("聚合供应商「{}」成员「{}」缺少 API Base URL 或 Key", aggregate_id, relay_id);
    }
    return {};
}

std::optional<std::string> StickyConversations::find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
}

void StickyConversations::insert(const std::string& key, std::string relay_id) {
    if (auto it = index_.find(key); it != index_.end()) {
        it->second->second = std::move(relay_id);
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    order_.emplace_front(key, std::move(relay_id));
    index_[key] = order_.begin();
    while (index_.size() > limit_) {
        index_.erase(order_.back().first);
        order_.pop_back();
    }
}

RotationResult<void> aggregate_check_members(const std::vector<settings::RelayProfile>& profiles,
                                             const settings::AggregateRelayProfile& aggregate) {
    if (aggregate.members.empty()) return std::unexpected(AggregateRelayError::empty_members(aggregate.id));
    std::unordered_map<std::string_view, const settings::RelayProfile*> by_id;
    for (const auto& p : profiles) by_id[p.id] = &p;
    for (const auto& m : aggregate.members) {
        auto it = by_id.find(m.relayId);
        if (it == by_id.end()) return std::unexpected(AggregateRelayError::unknown_member(aggregate.id, m.relayId));
        if (text::is_blank(it->second->baseUrl) || text::is_blank(it->second->apiKey))
            return std::unexpected(AggregateRelayError::invalid_member(aggregate.id, m.relayId));
    }
    return {};
}

std::optional<settings::RelayProfile> relay_rotation_member_profile(const settings::BackendSettings& s,
                                                                    std::string_view relay_id) {
    for (const auto& p : s.relayProfiles)
        if (p.id == relay_id) return p;
    return std::nullopt;
}

std::uint64_t weighted_length(const std::vector<settings::AggregateRelayMember>& members) {
    std::uint64_t total = 0;
    for (const auto& m : members) total += m.weight == 0 ? 1 : m.weight;
    return total;
}

const std::string& weighted_member_at(const std::vector<settings::AggregateRelayMember>& members,
                                      std::uint64_t cursor) {
    std::uint64_t pos = cursor % weighted_length(members);
    for (const auto& m : members) {
        std::uint64_t w = m.weight == 0 ? 1 : m.weight;
        if (pos < w) return m.relayId;
        pos -= w;
    }
    return members.back().relayId;
}

RotationResult<AggregateRotationState> relay_rotation_active_aggregate(const settings::BackendSettings& s) {
    auto active = settings::settings_active_aggregate_profile(s);
    if (!active) return std::unexpected(AggregateRelayError::no_active_aggregate());
    const settings::AggregateRelayProfile* found = nullptr;
    for (const auto& a : s.aggregateRelayProfiles)
        if (a.id == active->id) {
            found = &a;
            break;
        }
    if (!found) return std::unexpected(AggregateRelayError::no_active_aggregate());
    if (auto ok = aggregate_check_members(s.relayProfiles, *found); !ok) return std::unexpected(ok.error());
    AggregateRotationState state{found->id,
                                 found->name,
                                 found->members,
                                 found->strategy,
                                 StickyConversations(kStickyConversationLimit),
                                 0,
                                 0,
                                 0};
    return state;
}

namespace {

RotationResult<void> recheck(const AggregateRotationState& st, const settings::BackendSettings& s) {
    settings::AggregateRelayProfile a;
    a.id = st.aggregate_id;
    a.name = st.name;
    a.strategy = st.strategy;
    a.members = st.members;
    return aggregate_check_members(s.relayProfiles, a);
}

RotationResult<settings::RelayProfile> profile_of(const AggregateRotationState& st, const settings::BackendSettings& s,
                                                  const std::string& relay_id) {
    auto p = relay_rotation_member_profile(s, relay_id);
    if (!p) return std::unexpected(AggregateRelayError::unknown_member(st.aggregate_id, relay_id));
    return std::move(*p);
}

}  // namespace

bool member_serves(ServingMembers serving, std::string_view relay_id) {
    if (!serving) return true;
    for (const std::string& id : *serving)
        if (id == relay_id) return true;
    return false;
}

namespace {

std::uint64_t member_weight(const settings::AggregateRelayMember& m) { return m.weight == 0 ? 1 : m.weight; }

// The first position at or after `from` (circularly) whose member serves;
// `from` itself when none does (the caller's filter then names no member).
std::size_t serving_position(const std::vector<settings::AggregateRelayMember>& members, std::uint64_t from,
                             ServingMembers serving) {
    const std::size_t n = members.size();
    for (std::size_t step = 0; step < n; ++step) {
        const std::size_t p = static_cast<std::size_t>((from + step) % n);
        if (member_serves(serving, members[p].relayId)) return p;
    }
    return static_cast<std::size_t>(from % n);
}

// The weighted list's first entry at or after `cursor` whose member serves,
// and the cursor after it, found block by block (a weight may be huge).
std::pair<std::string, std::uint64_t> weighted_serving(const std::vector<settings::AggregateRelayMember>& members,
                                                       std::uint64_t cursor, ServingMembers serving) {
    const std::uint64_t w = weighted_length(members);
    std::uint64_t pos = cursor % w;
    std::size_t block = 0;
    std::uint64_t start = 0;
    while (start + member_weight(members[block]) <= pos) start += member_weight(members[block++]);
    for (std::size_t step = 0; step <= members.size(); ++step) {
        if (member_serves(serving, members[block].relayId)) return {members[block].relayId, (pos + 1) % w};
        start += member_weight(members[block]);
        block = (block + 1) % members.size();
        if (block == 0) start = 0;
        pos = start;
    }
    return {weighted_member_at(members, cursor), (cursor % w + 1) % w};
}

}  // namespace

RotationResult<settings::RelayProfile> relay_rotation_next(AggregateRotationState& st,
                                                           const settings::BackendSettings& s,
                                                           const std::optional<std::string>& key,
                                                           ServingMembers serving) {
    if (auto ok = recheck(st, s); !ok) return std::unexpected(ok.error());
    const std::uint64_t n = st.members.size();
    std::string chosen;
    auto next_round_robin = [&] {
        const std::size_t p = serving_position(st.members, st.round_robin_cursor, serving);
        chosen = st.members[p].relayId;
        st.round_robin_cursor = (p + 1) % n;
    };
    switch (st.strategy) {
        case AggregateRelayStrategy::Failover:
            chosen = st.members[serving_position(st.members, st.failover_index, serving)].relayId;
            break;
        case AggregateRelayStrategy::RequestRoundRobin: next_round_robin(); break;
        case AggregateRelayStrategy::ConversationRoundRobin:
            if (!key) {
                next_round_robin();
            } else if (auto stuck = st.sticky.find(*key); stuck && member_serves(serving, *stuck)) {
                chosen = *stuck;
            } else {
                // A new conversation, or one whose member does not list the
                // model it asks for now: it moves on and stays there.
                next_round_robin();
                st.sticky.insert(*key, chosen);
            }
            break;
        case AggregateRelayStrategy::WeightedRoundRobin: {
            auto [id, cursor] = weighted_serving(st.members, st.weighted_cursor, serving);
            chosen = std::move(id);
            st.weighted_cursor = cursor;
            break;
        }
    }
    return profile_of(st, s, chosen);
}

void relay_rotation_failed(AggregateRotationState& st, std::optional<std::string_view> failed_relay_id) {
    if (st.strategy != AggregateRelayStrategy::Failover || st.members.empty()) return;
    const std::size_t n = st.members.size();
    std::size_t at = static_cast<std::size_t>(st.failover_index % n);
    if (failed_relay_id) {
        // The failed member, looked for from where the aggregate stands: the
        // member the request started on, or one after it.
        for (std::size_t step = 0; step < n; ++step) {
            const std::size_t p = (at + step) % n;
            if (st.members[p].relayId == *failed_relay_id) {
                at = p;
                break;
            }
        }
    }
    st.failover_index = (at + 1) % n;
}

RotationResult<settings::RelayProfile> relay_rotation_peek(const AggregateRotationState& st,
                                                           const settings::BackendSettings& s) {
    if (auto ok = recheck(st, s); !ok) return std::unexpected(ok.error());
    const std::uint64_t n = st.members.size();
    std::string chosen;
    switch (st.strategy) {
        case AggregateRelayStrategy::Failover: chosen = st.members[st.failover_index % n].relayId; break;
        case AggregateRelayStrategy::RequestRoundRobin:
        case AggregateRelayStrategy::ConversationRoundRobin:
            chosen = st.members[st.round_robin_cursor % n].relayId;
            break;
        case AggregateRelayStrategy::WeightedRoundRobin: chosen = weighted_member_at(st.members, st.weighted_cursor); break;
    }
    return profile_of(st, s, chosen);
}

}  // namespace vv::service
