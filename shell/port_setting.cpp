#include "port_setting.h"
