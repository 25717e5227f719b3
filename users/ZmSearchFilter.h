// Saved search filters of the dashboard: the built-in filter texts.
//
// The texts are constants: any thread may read them at any time.
#pragma once

// The built-in saved filter "My Jobs" (the caller's own jobs), a JSON object with the members
// "Filtername", "Mode" and "Rules". Never null. The data-directory set-up writes it as the
// shared filter file "My%20Jobs.joblist".
const char* ZmFilterGetRuleListMyJobs();
