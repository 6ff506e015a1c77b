#pragma once
// The JSON forms of every record that travels beside a pipeline: run results and events
// (run_forms.h), operational records (operational_forms.h), catalog and governance records
// (catalog_forms.h) and console identity records (identity_forms.h).

#include "engine/lineage/catalog_forms.h"
#include "engine/records/forms/identity_forms.h"
#include "engine/records/forms/operational_forms.h"
#include "engine/records/forms/run_forms.h"
