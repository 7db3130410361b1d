// The environment's time zone setting.
#pragma once

// The value of "TZ", or nullptr when it is not set.
const char *env_tz();
