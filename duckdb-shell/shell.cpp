// The shell lives here.
