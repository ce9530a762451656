// An empty class of the helper, kept for what links against its name.
#pragma once

class AGPreLaunch {};
