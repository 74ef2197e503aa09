// Each form the check refuses, and beside them forms it keeps.
awaitable<Status> answer(bool options) {
    Status written = options ? co_await write("a?b") : co_await write("c");
    if (gone && co_await still_there()) co_return written;
    co_await send(options ? "" : body());
    auto both = co_await (read() || timer());  // the awaitable operators: kept
    // a comment with ? co_await is kept
    co_return written;
}
