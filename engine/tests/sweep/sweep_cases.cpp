/*
 * Enumerates, names and writes the sweep's cases. for_each_mutation fills a writer from a fixture,
 * gathers the keys read_key accepts and offers their mutations to a visitor until it returns
 * false. sweep_cases lists through it and write_case searches through it, so both agree on order
 * and names. parse_case checks only the id's shape and its fixture; an unknown key or mutation is
 * found out later, when write_case matches nothing and throws.
 */
#include "sweep/sweep_cases.h"

#include <stdexcept>

#include "sweep/key_mutations.h"

namespace sornak::test::sweep {
namespace {

// The fixture's own file, which must run cleanly for its mutations to mean anything.
constexpr const char * kOriginal = "original";

// The fixture's keys with their mutations, in file order.
template <class Visit>
void for_each_mutation(const FixtureFile & f, GgufWriter & w, Visit visit) {
    f.fill(w);
    const gguf_context * g = w.raw();
    // Gathered in full before the first visit, so write_case's visitor can change the writer
    // without altering the list being walked.
    std::vector<std::pair<std::string, KeyValue>> keys;
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
        KeyValue v;
        if (read_key(g, i, &v)) keys.emplace_back(gguf_get_key(g, i), std::move(v));
    }
    for (const auto & [key, value] : keys)
        for (const KeyMutation & m : key_mutations(value))
            if (!visit(key, m)) return;
}

}  // namespace

std::vector<SweepCase> sweep_cases(const std::vector<std::string> & fixtures) {
    std::vector<const FixtureFile *> chosen;
    for (const std::string & name : fixtures) {
        const FixtureFile * f = find_fixture_file(name);
        if (!f) throw std::invalid_argument("no fixture named " + name);
        chosen.push_back(f);
    }
    if (fixtures.empty())
        for (const FixtureFile & f : fixture_files()) chosen.push_back(&f);
    std::vector<SweepCase> cases;
    for (const FixtureFile * f : chosen) {
        cases.push_back({f, "", kOriginal});
        GgufWriter w;
        for_each_mutation(*f, w, [&](const std::string & key, const KeyMutation & m) {
            cases.push_back({f, key, m.name});
            return true;
        });
    }
    return cases;
}

SweepCase parse_case(const std::string & id) {
    // The outermost colons delimit, so a key may hold colons itself: "f:a:b:m" gives fixture "f",
    // key "a:b" and mutation "m".
    const size_t first = id.find(':'), last = id.rfind(':');
    if (first == std::string::npos || first == last) throw std::invalid_argument("not a case id: " + id);
    const FixtureFile * f = find_fixture_file(id.substr(0, first));
    if (!f) throw std::invalid_argument("no fixture named " + id.substr(0, first));
    return {f, id.substr(first + 1, last - first - 1), id.substr(last + 1)};
}

void write_case(const SweepCase & c, const std::string & path) {
    GgufWriter w;
    if (c.key.empty() && c.mutation == kOriginal) {
        c.fixture->fill(w);
        w.write(path);
        return;
    }
    bool found = false;
    for_each_mutation(*c.fixture, w, [&](const std::string & key, const KeyMutation & m) {
        if (key != c.key || m.name != c.mutation) return true;
        write_key(w.raw(), key, m.value);
        found = true;
        // Stopping at the match leaves the file with this one change.
        return false;
    });
    if (!found) throw std::invalid_argument("no case " + c.id());
    w.write(path);
}

}  // namespace sornak::test::sweep
