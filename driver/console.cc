// placeholder until the console lands
#include "driver/console.h"
