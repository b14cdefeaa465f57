// The fleet's decisions over its results: totals, each entry's coverage, and what
// changed between two packages on the same fleet.
#include "fleet_model.h"

#include <tuple>

namespace kvsim_fleet {

std::string PackageEntry::match() const {
    if (fields.count("component id"))
        return "component id " + field("component id");
    if (fields.count("global product id"))
        return "product id " + field("global product id") +
               (field("model").empty() ? std::string() : ", " + field("model"));
    return field("model");
}

std::string outcome_text(const DriveRow& d) {
    if (d.needs_another_run())
        return d.outcome + ", step " + std::to_string(*d.steps_done) + " of " +
               std::to_string(d.steps_registered);
    return d.outcome;
}

Totals totals_of(const std::vector<MachineRow>& rows) {
    Totals t;
    t.machines = rows.size();
    for (const MachineRow& m : rows) {
        if (!m.error.empty())
            ++t.runs_not_ended;
        if (m.needs_another_run())
            ++t.another_run_machines;
        for (const DriveRow& d : m.drives) {
            ++t.drives;
            if (d.outcome == "success")
                ++t.success;
            else if (d.outcome == "failed")
                ++t.failed;
            else if (d.outcome == "reboot required")
                ++t.reboot;
            else
                ++t.none;
            if (d.needs_another_run())
                ++t.another_run_drives;
        }
    }
    return t;
}

namespace {

// Entry `later` continues entry `first` when a drive `first` brought matches `later`:
// what the tool registers as the next step of a multistep update.
bool continues(const PackageEntry& first, const PackageEntry& later) {
    if (!first.fields.count("new model") || first.field("new firmware").empty())
        return false;
    return later.field("model") == first.field("new model") &&
           later.field("old firmware") == first.field("new firmware");
}

} // namespace

std::vector<EntryCoverage> coverage_of(const Package& package,
                                       const std::vector<MachineRow>& rows) {
    std::vector<EntryCoverage> cover(package.entries.size());
    bool chained = false;
    for (const MachineRow& m : rows)
        for (const DriveRow& d : m.drives) {
            if (!d.entry || *d.entry >= cover.size())
                continue;
            EntryCoverage& c = cover[*d.entry];
            ++c.matched;
            if (d.outcome == "success")
                ++c.updated;
            else if (d.outcome == "failed")
                ++c.failed;
            else if (d.outcome == "reboot required")
                ++c.reboot;
            chained = chained || d.steps_registered > 1;
        }
    if (!chained)
        return cover;
    // Only the monmb strategy registers steps; follow each matched chain to its end.
    for (size_t i = 0; i < cover.size(); ++i) {
        if (cover[i].matched == 0)
            continue;
        size_t at = i;
        for (size_t hops = 0; hops < cover.size(); ++hops) {
            size_t next = cover.size();
            for (size_t j = 0; j < cover.size(); ++j)
                if (j != at && continues(package.entries[at], package.entries[j])) {
                    next = j;
                    break;
                }
            if (next == cover.size() || cover[next].matched != 0 || cover[next].chain_of)
                break;
            cover[next].chain_of = i;
            at = next;
        }
    }
    return cover;
}

namespace {

bool updated(const DriveRow* d) {
    return d != nullptr && (d->outcome == "success" || d->outcome == "reboot required");
}

std::string steps_text(const DriveRow& d) {
    return (d.steps_done ? std::to_string(*d.steps_done) : std::string("?")) + "/" +
           std::to_string(d.steps_registered);
}

std::string or_dash(const std::string& s) {
    return s.empty() ? "-" : s;
}

std::string differences(const DriveRow* now, const DriveRow* then) {
    if (now == nullptr)
        return "not seen under the package";
    if (then == nullptr)
        return "not seen under the baseline";
    std::string what;
    auto add = [&](const char* name, const std::string& a, const std::string& b) {
        if (a == b)
            return;
        what +=
            (what.empty() ? "" : "; ") + std::string(name) + " " + or_dash(a) + " -> " + or_dash(b);
    };
    add("decision", then->decision, now->decision);
    add("outcome", outcome_text(*then), outcome_text(*now));
    add("target", then->target, now->target);
    add("image", then->image, now->image);
    add("revision after", then->after, now->after);
    // An unfinished chain already shows in the outcome's text.
    if ((then->steps_registered > 1 || now->steps_registered > 1) &&
        outcome_text(*then) == outcome_text(*now))
        add("steps", steps_text(*then), steps_text(*now));
    return what;
}

} // namespace

std::vector<DriveChange> compare(const std::vector<MachineRow>& now,
                                 const std::vector<MachineRow>& then) {
    using Key = std::tuple<std::string, std::string, std::string>;
    std::vector<DriveChange> all;
    std::map<Key, size_t> seen;
    auto take = [&](const std::vector<MachineRow>& rows, bool is_now) {
        for (const MachineRow& m : rows)
            for (const DriveRow& d : m.drives) {
                Key key{m.file, d.path, d.serial};
                auto it = seen.find(key);
                if (it == seen.end()) {
                    it = seen.emplace(key, all.size()).first;
                    all.push_back({m.file, d.path, d.serial, d.model, nullptr, nullptr, "", ""});
                }
                (is_now ? all[it->second].now : all[it->second].then) = &d;
            }
    };
    take(now, true);
    take(then, false);

    std::vector<DriveChange> regressions, changes, same;
    for (DriveChange& c : all) {
        c.what = differences(c.now, c.then);
        const bool fails_now =
            c.now == nullptr || c.now->outcome == "failed" || c.now->decision != "applicable";
        if (updated(c.then) && fails_now) {
            c.change = "regression";
            regressions.push_back(c);
        } else if (c.what.empty()) {
            c.change = "same";
            same.push_back(c);
        } else {
            c.change = updated(c.now) && !updated(c.then) ? "improved" : "changed";
            changes.push_back(c);
        }
    }
    regressions.insert(regressions.end(), changes.begin(), changes.end());
    regressions.insert(regressions.end(), same.begin(), same.end());
    return regressions;
}

} // namespace kvsim_fleet
