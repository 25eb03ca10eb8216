// rtnetlink transport (being written)
