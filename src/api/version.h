/* The library's version strings and notice, shared by the exports and the
 * Windows version resource (so it must stay plain preprocessor text). */
#ifndef VELTRANO_API_VERSION_H
#define VELTRANO_API_VERSION_H

#define VELTRANO_VERSION_STRING "Veltrano-w Version 1.00"
#define VELTRANO_DEVELOPMENT_VERSION_STRING "Veltrano-w Ver1.00"
#define VELTRANO_COMPANY_NAME "The Veltrano developers"
#define VELTRANO_COPYRIGHT "Copyright (C) 2026 " VELTRANO_COMPANY_NAME

#endif
