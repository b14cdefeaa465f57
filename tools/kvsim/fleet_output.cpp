// The fleet's report: totals first, then (with a baseline) every drive's change with
// the regressions at the top, then a line or a cell per drive, then the package's
// entries and how many drives each one reached.
#include "fleet_output.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kvsim_fleet {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string totals_line(const Totals& t) {
    std::string line =
        plural(t.machines, "machine", "machines") + ", " + plural(t.drives, "drive", "drives") +
        ": " + std::to_string(t.success) + " success, " + std::to_string(t.failed) + " failed, " +
        std::to_string(t.reboot) + " reboot required, " + std::to_string(t.none) + " not updated";
    return line;
}

std::string another_run_line(const Totals& t) {
    return plural(t.another_run_machines, "machine needs", "machines need") + " another run (" +
           plural(t.another_run_drives, "drive", "drives") + " updated only part of the way); " +
           plural(t.runs_not_ended, "run", "runs") + " did not end normally";
}

std::string error_text(const ErrorRecord& e) {
    return "code " + std::to_string(e.code) + ", subcode " + std::to_string(e.subcode) + ": " +
           e.message + " (" + e.location + ")";
}

std::string revisions(const DriveRow& d) {
    return d.before + " -> " + d.after;
}

std::string change_outcome(const DriveRow* d) {
    if (d == nullptr)
        return "not seen";
    return d->decision == "applicable" ? outcome_text(*d) : d->decision;
}

std::string old_to_new(const PackageEntry& e) {
    return e.field("old firmware") + " -> " + e.field("new firmware");
}

std::string coverage_note(const EntryCoverage& c) {
    if (c.chain_of)
        return "later step of entry " + std::to_string(*c.chain_of) + "'s chain (another run)";
    return c.matched == 0 ? "matched no drive" : "";
}

// Columns as wide as their widest cell; the columns in `right` are aligned right.
std::string columns(const std::vector<std::vector<std::string>>& rows,
                    const std::vector<size_t>& right, const std::string& indent = "") {
    std::vector<size_t> width;
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            if (width.size() <= i)
                width.push_back(0);
            width[i] = std::max(width[i], r[i].size());
        }
    std::string out;
    for (const auto& r : rows) {
        std::string line = indent;
        for (size_t i = 0; i < r.size(); ++i) {
            const bool last = i + 1 == r.size();
            const size_t pad = width[i] - r[i].size();
            if (std::find(right.begin(), right.end(), i) != right.end())
                line += std::string(pad, ' ') + r[i];
            else
                line += r[i] + (last ? "" : std::string(pad, ' '));
            if (!last)
                line += i == 1 ? "  " : " ";
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

} // namespace

std::string text_report(const Fleet& f) {
    const Totals t = totals_of(f.machines);
    std::string out = "fleet of " + f.package.file + ": " + totals_line(t) + "\n";
    out += "fleet: " + another_run_line(t) + "\n";

    if (f.baseline_package) {
        size_t regressions = 0, changed = 0;
        for (const DriveChange& c : f.changes) {
            regressions += c.change == "regression";
            changed += c.change != "regression" && c.change != "same";
        }
        out += "\nagainst the baseline " + f.baseline_package->file + ": " +
               plural(regressions, "regression", "regressions") + ", " + std::to_string(changed) +
               " changed, " + std::to_string(f.changes.size() - regressions - changed) +
               " the same\n";
        std::vector<std::vector<std::string>> rows = {
            {"change", "machine", "drive", "serial", "baseline", "package", "what changed"}};
        for (const DriveChange& c : f.changes)
            rows.push_back({c.change, c.file, c.model, c.serial, change_outcome(c.then),
                            change_outcome(c.now), c.what});
        out += columns(rows, {});
    }

    out += "\n";
    std::vector<std::vector<std::string>> rows = {
        {"machine", "exit", "drive", "interface", "decision", "outcome", "revision"}};
    std::vector<std::pair<size_t, std::string>> notes; // after the row that many rows down
    for (const MachineRow& m : f.machines) {
        const std::string code = m.error.empty() ? std::to_string(m.exit_code) : "-";
        const std::string log = "log: " + (m.folder / "run.log").string();
        if (m.drives.empty())
            rows.push_back({m.file, code, "(no drives)"});
        if (!m.error.empty())
            rows.push_back({m.file, code, "(the run did not end normally)"});
        if (!m.error.empty())
            notes.emplace_back(rows.size(), "error: " + m.error + "\n    " + log);
        for (const DriveRow& d : m.drives) {
            rows.push_back({m.file, code, d.model, d.interface_name, d.decision, outcome_text(d),
                            revisions(d)});
            if (d.outcome != "failed" && d.outcome != "reboot required")
                continue;
            std::string note = "reason: " + (d.reason ? d.reason->line : "none given");
            if (d.reason && d.reason->error)
                note += "\n    error: " + error_text(*d.reason->error);
            notes.emplace_back(rows.size(), note + "\n    " + log);
        }
    }
    // The table's columns, with each note under its row.
    std::string table = columns(rows, {1});
    std::string with_notes;
    size_t line_no = 0, note = 0, start = 0;
    for (size_t end = table.find('\n'); end != std::string::npos;
         start = end + 1, end = table.find('\n', start)) {
        with_notes += table.substr(start, end - start + 1);
        ++line_no;
        for (; note < notes.size() && notes[note].first == line_no; ++note)
            with_notes += "    " + notes[note].second + "\n";
    }
    out += with_notes;

    const std::vector<EntryCoverage> cover = coverage_of(f.package, f.machines);
    out += "\npackage entries (" + f.package.strategy + ", " + f.package.customer + "):\n";
    std::vector<std::vector<std::string>> entries = {
        {"#", "matches", "old -> new", "image", "matched", "updated", "failed", "reboot", ""}};
    for (const PackageEntry& e : f.package.entries) {
        const EntryCoverage& c = cover[e.index];
        entries.push_back({std::to_string(e.index), e.match(), old_to_new(e), e.field("image"),
                           std::to_string(c.matched), std::to_string(c.updated),
                           std::to_string(c.failed), std::to_string(c.reboot),
                           coverage_note(c).empty() ? "" : "<- " + coverage_note(c)});
    }
    out += columns(entries, {4, 5, 6, 7}, "  ");
    return out;
}

namespace {

json package_json(const Package& p, const std::vector<MachineRow>& rows) {
    const std::vector<EntryCoverage> cover = coverage_of(p, rows);
    json entries = json::array();
    for (const PackageEntry& e : p.entries) {
        const EntryCoverage& c = cover[e.index];
        json fields = json::object();
        for (const auto& [k, v] : e.fields)
            fields[k] = v;
        entries.push_back({{"index", e.index},
                           {"fields", fields},
                           {"matched", c.matched},
                           {"updated", c.updated},
                           {"failed", c.failed},
                           {"reboot_required", c.reboot},
                           {"chain_of", c.chain_of ? json(*c.chain_of) : json(nullptr)},
                           {"matched_no_drive", c.matched == 0 && !c.chain_of}});
    }
    return {
        {"file", p.file}, {"strategy", p.strategy}, {"customer", p.customer}, {"entries", entries}};
}

json drive_json(const DriveRow& d) {
    json reason = nullptr;
    if (d.reason) {
        reason = {{"line", d.reason->line}, {"error", nullptr}};
        if (d.reason->error)
            reason["error"] = {{"code", d.reason->error->code},
                               {"subcode", d.reason->error->subcode},
                               {"message", d.reason->error->message},
                               {"location", d.reason->error->location}};
    }
    return {{"id", d.id},
            {"kind", d.kind},
            {"model", d.model},
            {"serial", d.serial},
            {"path", d.path},
            {"interface", d.interface_name},
            {"decision", d.decision},
            {"outcome", d.outcome},
            {"revision_before", d.before},
            {"revision_after", d.after},
            {"entry", d.entry ? json(*d.entry) : json(nullptr)},
            {"target_revision", d.target},
            {"image", d.image},
            {"steps",
             {{"done", d.steps_done ? json(*d.steps_done) : json(nullptr)},
              {"registered", d.steps_registered}}},
            {"needs_another_run", d.needs_another_run()},
            {"reason", reason}};
}

json machines_json(const std::vector<MachineRow>& rows) {
    json machines = json::array();
    for (const MachineRow& m : rows) {
        json jm = {{"file", m.file},
                   {"exit_code", m.exit_code},
                   {"log", (m.folder / "run.log").string()},
                   {"report", (m.folder / "report.json").string()},
                   {"needs_another_run", m.needs_another_run()},
                   {"drives", json::array()}};
        if (!m.error.empty())
            jm["error"] = m.error;
        for (const DriveRow& d : m.drives)
            jm["drives"].push_back(drive_json(d));
        machines.push_back(jm);
    }
    return machines;
}

json totals_json(const Totals& t) {
    return {{"machines", t.machines},
            {"drives", t.drives},
            {"success", t.success},
            {"failed", t.failed},
            {"reboot_required", t.reboot},
            {"none", t.none},
            {"drives_needing_another_run", t.another_run_drives},
            {"machines_needing_another_run", t.another_run_machines},
            {"runs_not_ended", t.runs_not_ended}};
}

json side_json(const DriveRow* d) {
    if (d == nullptr)
        return nullptr;
    return {{"decision", d->decision},
            {"outcome", d->outcome},
            {"revision_after", d->after},
            {"target_revision", d->target},
            {"entry", d->entry ? json(*d->entry) : json(nullptr)},
            {"steps",
             {{"done", d->steps_done ? json(*d->steps_done) : json(nullptr)},
              {"registered", d->steps_registered}}}};
}

} // namespace

json json_report(const Fleet& f) {
    json j;
    j["schema"] = 2;
    j["exit_code"] = f.exit_code;
    j["package"] = package_json(f.package, f.machines);
    j["totals"] = totals_json(totals_of(f.machines));
    j["machines"] = machines_json(f.machines);
    if (!f.baseline_package) {
        j["baseline"] = nullptr;
        j["comparison"] = nullptr;
        return j;
    }
    j["baseline"] = {{"package", package_json(*f.baseline_package, f.baseline)},
                     {"totals", totals_json(totals_of(f.baseline))},
                     {"machines", machines_json(f.baseline)}};
    json drives = json::array();
    size_t regressions = 0;
    for (const DriveChange& c : f.changes) {
        regressions += c.change == "regression";
        drives.push_back({{"file", c.file},
                          {"path", c.path},
                          {"serial", c.serial},
                          {"model", c.model},
                          {"change", c.change},
                          {"what", c.what},
                          {"baseline", side_json(c.then)},
                          {"package", side_json(c.now)}});
    }
    j["comparison"] = {{"regressions", regressions}, {"drives", drives}};
    return j;
}

namespace {

std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A link to a file of the run, relative to the page: every byte outside the unreserved
// characters and '/' percent-encoded, so that no folder name becomes markup, a query
// or another scheme.
std::string href_to(const fs::path& file, const fs::path& page_folder) {
    fs::path target = fs::absolute(file).lexically_normal();
    fs::path rel = page_folder.empty() ? target : target.lexically_relative(page_folder);
    if (rel.empty())
        rel = target;
    static const char hex[] = "0123456789ABCDEF";
    std::string out = rel.is_absolute() ? "file://" : "";
    for (unsigned char c : rel.string()) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
            out += static_cast<char>(c);
        else
            out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return html_escape(out);
}

std::string outcome_class(const DriveRow& d) {
    if (d.needs_another_run())
        return "partial";
    if (d.outcome == "success")
        return "ok";
    if (d.outcome == "failed")
        return "failed";
    if (d.outcome == "reboot required")
        return "reboot";
    return "skipped";
}

std::string reason_html(const DriveRow& d) {
    if (d.outcome != "failed" && d.outcome != "reboot required")
        return "";
    std::string h = "<div class=\"reason\">" +
                    html_escape(d.reason ? d.reason->line : "no reason in the report") + "</div>";
    if (d.reason && d.reason->error)
        h += "<div class=\"reason\">error " + html_escape(error_text(*d.reason->error)) + "</div>";
    return h;
}

std::string drive_cell(const DriveRow& d, const MachineRow& m, const fs::path& page_folder) {
    std::string h = "<td class=\"drive " + outcome_class(d) + "\"><b>" + html_escape(d.model) +
                    "</b><br>" + html_escape(d.interface_name) + "<br>" + html_escape(d.decision) +
                    ", " + html_escape(outcome_text(d));
    if (d.needs_another_run())
        h += "<br><span class=\"mark\">&#8635; needs another run</span>";
    h += "<br>" + html_escape(d.before) + " &rarr; " + html_escape(d.after) + reason_html(d);
    if (d.outcome == "failed" || d.outcome == "reboot required")
        h += "<br><a href=\"" + href_to(m.folder / "run.log", page_folder) + "\">log</a>";
    return h + "</td>";
}

std::string chip(const char* cls, const std::string& text) {
    return std::string("<span class=\"chip ") + cls + "\">" + html_escape(text) + "</span>";
}

std::string side_cell(const DriveRow* d) {
    if (d == nullptr)
        return "<td>not seen</td>";
    return "<td class=\"" + outcome_class(*d) + "\">" + html_escape(change_outcome(d)) + "</td>";
}

} // namespace

std::string html_report(const Fleet& f, const fs::path& page_folder) {
    const Totals t = totals_of(f.machines);
    size_t widest = 1;
    for (const MachineRow& m : f.machines)
        widest = std::max(widest, m.drives.size());
    std::string h =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>kvsim fleet: " +
        html_escape(f.package.file) +
        "</title>\n<style>\n"
        "body{font-family:sans-serif;margin:16px}table{border-collapse:collapse;margin:8px 0 "
        "20px}\n"
        "td,th{border:1px solid #999;padding:4px 8px;vertical-align:top;text-align:left}\n"
        ".ok{background:#b7e4b0}.failed{background:#f4a3a3}.reboot{background:#f6dc8c}\n"
        ".skipped{background:#e4e4e4}.partial{background:#a8d1f0}\n"
        ".chip{display:inline-block;padding:4px 10px;margin:0 6px 6px 0;border:1px solid "
        "#999;font-weight:bold}\n"
        "td.machine{width:14em;max-width:14em;overflow-wrap:anywhere}\n"
        "td.drive{width:16em;min-width:16em;max-width:16em;font-size:12px;overflow-wrap:"
        "anywhere}\n"
        ".reason{font-family:monospace;font-size:11px;margin-top:4px}.mark{font-weight:bold}\n"
        "pre{font-size:11px;max-height:400px;max-width:900px;overflow:auto}\n"
        "</style></head><body>\n<h1>Fleet run of " +
        html_escape(f.package.file) + "</h1>\n<p class=\"totals\">" +
        chip("skipped", plural(t.machines, "machine", "machines") + ", " +
                            plural(t.drives, "drive", "drives")) +
        chip("ok", std::to_string(t.success) + " success") +
        chip("failed", std::to_string(t.failed) + " failed") +
        chip("reboot", std::to_string(t.reboot) + " reboot required") +
        chip("skipped", std::to_string(t.none) + " not updated") +
        chip("partial",
             plural(t.another_run_machines, "machine needs", "machines need") + " another run") +
        (t.runs_not_ended != 0
             ? chip("failed", plural(t.runs_not_ended, "run", "runs") + " did not end normally")
             : std::string()) +
        "</p>\n<p>" +
        (f.exit_code == 0 ? "no drive the package targets failed"
                          : "some drive the package targets failed, a run did not end or a "
                            "drive regressed") +
        ".</p>\n";

    if (f.baseline_package) {
        size_t regressions = 0;
        for (const DriveChange& c : f.changes)
            regressions += c.change == "regression";
        h += "<h2>Against the baseline " + html_escape(f.baseline_package->file) + ": " +
             html_escape(plural(regressions, "regression", "regressions")) +
             "</h2>\n<table>\n<tr><th>change</th><th>machine</th><th>drive</th><th>baseline</"
             "th><th>package</th><th>what changed</th><th>logs</th></tr>\n";
        for (const DriveChange& c : f.changes) {
            const MachineRow* now_machine = nullptr;
            const MachineRow* then_machine = nullptr;
            for (const MachineRow& m : f.machines)
                if (m.file == c.file)
                    now_machine = &m;
            for (const MachineRow& m : f.baseline)
                if (m.file == c.file)
                    then_machine = &m;
            h += std::string("<tr") + (c.change == "regression" ? " class=\"failed\"" : "") +
                 "><td>" + html_escape(c.change) + "</td><td class=\"machine\">" +
                 html_escape(c.file) + "</td><td>" + html_escape(c.model) + "<br>" +
                 html_escape(c.serial) + "</td>" + side_cell(c.then) + side_cell(c.now) + "<td>" +
                 html_escape(c.what) + "</td><td>";
            if (then_machine != nullptr)
                h += "<a href=\"" + href_to(then_machine->folder / "run.log", page_folder) +
                     "\">baseline</a> ";
            if (now_machine != nullptr)
                h += "<a href=\"" + href_to(now_machine->folder / "run.log", page_folder) +
                     "\">package</a>";
            h += "</td></tr>\n";
        }
        h += "</table>\n";
    }

    h += "<h2>Drives</h2>\n<p><span class=\"ok\">success</span> <span class=\"partial\">success "
         "part of the way: another run goes on</span> <span class=\"reboot\">reboot "
         "required</span> <span class=\"failed\">failed</span> <span class=\"skipped\">not "
         "updated</span></p>\n<table>\n<tr><th>machine</th><th>exit code</th><th>log</th>"
         "<th colspan=\"" +
         std::to_string(widest) + "\">drives</th></tr>\n";
    for (const MachineRow& m : f.machines) {
        h += "<tr><td class=\"machine\">" + html_escape(m.file) + "</td><td" +
             (m.error.empty() ? ">" + std::to_string(m.exit_code)
                              : " class=\"failed\">" + html_escape(m.error)) +
             "</td><td><a href=\"" + href_to(m.folder / "run.log", page_folder) +
             "\">log file</a><details><summary>log</summary><pre>" + html_escape(m.log) +
             "</pre></details></td>";
        for (const DriveRow& d : m.drives)
            h += drive_cell(d, m, page_folder);
        h += "</tr>\n";
    }
    h += "</table>\n";

    const std::vector<EntryCoverage> cover = coverage_of(f.package, f.machines);
    h += "<h2>Package entries (" + html_escape(f.package.strategy) + ", " +
         html_escape(f.package.customer) +
         ")</h2>\n<table>\n<tr><th>#</th><th>matches</th><th>old &rarr; new</th><th>image</"
         "th><th>matched</th><th>updated</th><th>failed</th><th>reboot required</th><th></th></"
         "tr>\n";
    for (const PackageEntry& e : f.package.entries) {
        const EntryCoverage& c = cover[e.index];
        const std::string note = coverage_note(c);
        h += "<tr" + std::string(c.matched == 0 && !c.chain_of ? " class=\"failed\"" : "") +
             "><td>" + std::to_string(e.index) + "</td><td>" + html_escape(e.match()) +
             "</td><td>" + html_escape(e.field("old firmware")) + " &rarr; " +
             html_escape(e.field("new firmware")) + "</td><td>" + html_escape(e.field("image")) +
             "</td><td>" + std::to_string(c.matched) + "</td><td>" + std::to_string(c.updated) +
             "</td><td>" + std::to_string(c.failed) + "</td><td>" + std::to_string(c.reboot) +
             "</td><td>" + html_escape(note) + "</td></tr>\n";
    }
    return h + "</table>\n</body></html>\n";
}

} // namespace kvsim_fleet
