/*
 * The maker's information pages as URLs.
 */
#pragma once

#include <QUrl>

/* The page for id, from URL_Get; an empty URL when there is none. */
QUrl VMUrl_URLWithID(unsigned id);
