/*
 * Reduces each row's per-round samples to one figure per bus and prints the rows as a Markdown
 * table. The row's kind picks the figure (median, first valid, total, or CPU per message) and its
 * format, and each peer gets a column of this bus's figure over theirs. Column widths fit the
 * widest header or label, counted in UTF-8 characters.
 */
#include "scale_table.h"

#include <algorithm>
#include <math.h>
#include <stdio.h>

// Of the rounds that have a figure (a failed run leaves NaN in its place).
static double median(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return isnan(x); }), v.end());
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // An even count averages the middle two: {3, 1, 4, 2} sorts to {1, 2, 3, 4} and gives 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double row_value(const table_row &r, int bus) {
    switch (r.kind) {
    case ROW_CPU:
        // Total CPU seconds over messages, in microseconds: 0.5 s over 250000 messages gives 2 µs;
        // no messages gives NaN.
        return r.per[bus] > 0 ? r.total[bus] / r.per[bus] * 1e6 : NAN;
    case ROW_COUNT:
        return r.total[bus];
    case ROW_FIRST:
        for (double v : r.samples[bus])
            if (!isnan(v)) return v;
        return NAN;
    default:
        return median(r.samples[bus]);
    }
}

// Whether the bus had this measure at all (the floor has no fan-out).
static bool measured(const table_row &r, int bus) {
    // A count always shows; otherwise a bus with neither samples nor messages never had the
    // measure and shows "-", unlike a failed run, whose NaN shows "failed".
    return r.kind == ROW_COUNT || !r.samples[bus].empty() || r.per[bus] > 0;
}

static std::string figure(row_kind kind, double v) {
    char text[32];
    if (isnan(v))
        return "failed";
    else if (kind == ROW_RATE && v >= 1e6)
        snprintf(text, sizeof text, "%.2f M", v / 1e6);
    else if (kind == ROW_RATE)
        snprintf(text, sizeof text, "%.1f k", v / 1e3);
    else if (kind == ROW_PERCENT)
        snprintf(text, sizeof text, "%+.1f %%", v);
    else if (kind == ROW_COUNT)
        snprintf(text, sizeof text, "%.0f", v);
    else
        snprintf(text, sizeof text, v < 10 ? "%.2f" : "%.1f", v);
    return text;
}

// Ratios mean something between figures of one kind only.
static std::string ratio(const table_row &r, int peer) {
    if (r.kind == ROW_PERCENT || r.kind == ROW_COUNT) return "";
    double ours = row_value(r, BUS_ZQ), theirs = row_value(r, peer);
    // A peer's zero would divide by zero, so it shows "-" like a missing figure.
    if (isnan(ours) || isnan(theirs) || theirs == 0) return "-";
    char text[32];
    snprintf(text, sizeof text, "%.2f", ours / theirs);
    return text;
}

// Widths count characters, not bytes ("→", "µ").
static size_t chars(const std::string &s) {
    size_t n = 0;
    for (unsigned char ch : s)
        n += (ch & 0xC0) != 0x80;
    return n;
}

static void cell(const std::string &s, size_t width) {
    size_t n = chars(s);
    // Pads after the text up to width; a longer text gets no padding rather than a negative width.
    printf(" %s%*s |", s.c_str(), (int)(width > n ? width - n : 0), "");
}

void print_table(const std::vector<table_row> &rows, const char *const names[N_BUSES]) {
    std::vector<std::string> head = {"measure"};
    for (int b = 0; b < N_BUSES; b++)
        head.push_back(names[b]);
    for (int b = 1; b < N_BUSES; b++)
        head.push_back(std::string(names[BUS_ZQ]) + " / " + names[b]);
    std::vector<size_t> width;
    for (const std::string &h : head)
        width.push_back(std::max<size_t>(10, chars(h)));
    for (const table_row &r : rows)
        width[0] = std::max(width[0], chars(r.label));

    printf("|");
    for (size_t i = 0; i < head.size(); i++)
        cell(head[i], width[i]);
    printf("\n|");
    for (size_t i = 0; i < head.size(); i++)
        printf("%s|", std::string(width[i] + 2, '-').c_str());
    printf("\n");
    for (const table_row &r : rows) {
        std::vector<std::string> cells = {r.label};
        for (int b = 0; b < N_BUSES; b++)
            cells.push_back(measured(r, b) ? figure(r.kind, row_value(r, b)) : "-");
        for (int b = 1; b < N_BUSES; b++)
            cells.push_back(ratio(r, b));
        printf("|");
        for (size_t i = 0; i < cells.size(); i++)
            cell(cells[i], width[i]);
        printf("\n");
    }
}
