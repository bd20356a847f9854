/*
 * Works out which support fields the checked metric boxes need, adds the missing ones to the
 * feature class in one call, then walks every row with an update cursor and writes area, perimeter
 * and the shape measures derived from them. The flags from SupportFieldsNeeded drive
 * AddSupportData: they decide which fields are made, which values are computed and how many
 * progress steps each row costs. The progress total is fixed before any work starts. When a
 * SupportValues is given, the unrounded values also go into it, in the order the cursor returns
 * the rows.
 */
#include "vector/Forms/frmSpatialStat1SupportData.h"

#include "host/Failure.h"
#include "shared/ErrorHandling.h"
#include "vector/Forms/frmSpatialStat1Progress.h"
#include "vector/Modules/modRunChecks.h"
#include "vector/Modules/modSpatialStats.h"

KV_MODULE("Forms/frmSpatialStat1");

namespace kv {

namespace h = korvane::host;

// Indexes a table in enum order, so f must be below SupportFieldCount; these names are also the
// field names that AddSupportData looks up and creates.
const char* SupportFieldName(SupportField f) {
    static constexpr const char* names[SupportFieldCount] = {"Area", "Perimeter", "SI", "PAR", "FD"};
    return names[f];
}

// Boxes that MetricOfBox does not recognise are skipped, and repeated boxes only set the same
// flags again. For example, checking MSI and TE gives Area, Perimeter and SI true, and PAR and FD
// false.
std::array<bool, SupportFieldCount> SupportFieldsNeeded(const std::vector<std::string>& CheckedBoxes) {
    std::array<bool, SupportFieldCount> need{};
    for (const std::string& box : CheckedBoxes) {
        Metric m;
        if (!MetricOfBox(box, m)) continue;
        switch (m) {
            case Metric::CA: case Metric::TLA: case Metric::MPS: case Metric::MedPS: case Metric::PSCoV:
            case Metric::PSSD: case Metric::SDI: case Metric::SEI: case Metric::TCA:
                need[SupportArea] = true;
                break;
            case Metric::TE:
                need[SupportPerimeter] = true;
                break;
            case Metric::ED: case Metric::MPE:
                need[SupportArea] = need[SupportPerimeter] = true;
                break;
            case Metric::MSI: case Metric::AWMSI:
                need[SupportArea] = need[SupportPerimeter] = need[SupportSI] = true;
                break;
            case Metric::MPAR:
                need[SupportArea] = need[SupportPerimeter] = need[SupportPAR] = true;
                break;
            case Metric::MPFD: case Metric::AWMPFD:
                need[SupportArea] = need[SupportPerimeter] = need[SupportFD] = true;
                break;
            // These metrics read no support field.
            case Metric::NumP: case Metric::CAD: case Metric::TCAI:
                break;
        }
    }
    return need;
}

bool AddSupportData(const h::FeatureClassPtr& TargetFeatureClass, const std::vector<std::string>& CheckedBoxes,
                    bool blnRaster, frmProgress& ProgressBar, SupportValues* computed, ShapeTally* tally) {
    bool result = false;
    // result is set true only at the two assignments inside the body, so a run that stops early
    // keeps the false default.
    KV_PROCEDURE("AddSupportData", TopLevel).run([&] {
        KV_LINE;
        if (!TargetFeatureClass) h::failObjectNotSet();
        h::FeatureClass& fc = *TargetFeatureClass;
        std::array<bool, SupportFieldCount> need = SupportFieldsNeeded(CheckedBoxes);
        int64_t needed = 0;
        // Counts the true flags (0 to 5); this is both the number of fields at stake and the
        // progress steps per row.
        for (bool n : need) needed += n;

        KV_LINE;
        int64_t features = fc.rowCount();
        ProgressSteps progress(ProgressBar);
        // The total reserves one step per needed field for creation, plus needed steps per
        // feature; 3 fields over 100 features gives 303. When nothing is needed the bar starts at
        // 0 and the class is never touched.
        progress.start(needed * (features + 1));
        if (needed == 0) {
            result = true;
            return;
        }

        // The missing fields are added together, with one rewrite of the
        // attribute file.
        std::vector<h::FieldDef> missing;
        for (int f = 0; f < SupportFieldCount; ++f) {
            // A field that already exists keeps its definition and only has its values
            // overwritten.
            if (!need[f] || fc.findField(SupportFieldName(static_cast<SupportField>(f))) >= 0) continue;
            missing.push_back({SupportFieldName(static_cast<SupportField>(f)), h::FieldSingle, 0, 20, 5});
        }
        KV_LINE;
        if (!missing.empty()) fc.addFields(missing);
        progress.step(static_cast<int64_t>(missing.size()));
        std::array<int32_t, SupportFieldCount> at{};
        // Positions are read after addFields so that the new fields are found; the entry for an
        // unneeded field is never used.
        for (int f = 0; f < SupportFieldCount; ++f) at[f] = fc.findField(SupportFieldName(static_cast<SupportField>(f)));

        // k only feeds FractalDimension: 0.25 for raster input, 1.0 otherwise.
        const double k = blnRaster ? 0.25 : 1.0;
        if (computed) {
            *computed = SupportValues();
            for (int f = 0; f < SupportFieldCount; ++f)
                if (need[f]) computed->values[f].reserve(static_cast<size_t>(features));
        }
        KV_LINE;
        h::Cursor cursor = fc.update(nullptr, true);
        KV_LINE;
        while (h::RowPtr row = cursor.next()) {
            // A self-intersecting ring is measured after repair; a feature
            // without a shape is no patch, and its fields hold no value.
            const std::optional<h::Geometry> shape = PatchShape(row->shape(), tally);
            // A missing shape still yields a and p of 0, so every value is defined and computed
            // gets a 0 at that position, which keeps its vectors aligned with the rows, while the
            // field itself receives an empty Value.
            double a = shape ? shape->area() : 0;
            double p = shape ? shape->length() : 0;
            // SI, PAR and FD are evaluated only when needed; otherwise the 0 is a placeholder that
            // is never written.
            const double value[SupportFieldCount] = {
                a, p, need[SupportSI] ? ShapeIndex(a, p, blnRaster) : 0, need[SupportPAR] ? PerimAreaRatio(a, p) : 0,
                need[SupportFD] ? FractalDimension(a, p, k) : 0};
            KV_LINE;
            for (int f = 0; f < SupportFieldCount; ++f) {
                if (!need[f]) continue;
                row->setValue(at[f], shape ? h::Value(value[f]) : h::Value());
                if (computed) computed->values[f].push_back(value[f]);
            }
            KV_LINE;
            // Each row is written back before the next is read, and the bar advances by the needed
            // count per row.
            cursor.updateRow(*row);
            progress.step(needed);
        }
        KV_LINE;
        // Flushes after the loop so the updates are stored before the run reports success.
        fc.flush();
        progress.show();
        result = true;
    });
    return result;
}

}  // namespace kv
