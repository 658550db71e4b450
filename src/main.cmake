# the entry point
