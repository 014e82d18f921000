// placeholder replaced by the command-line updater
int main() { return 70; }
