include "b.gs"
