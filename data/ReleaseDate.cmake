# The release date (MIREL_RELEASE_DATE, YYYY-MM-DD) in the forms the
# manuals and the Debian changelog want, computed here so that no build
# step depends on the day it runs:
#   MIREL_RELEASE_EPOCH       seconds since 1970 at 00:00 UTC (help2man reads
#                             it as SOURCE_DATE_EPOCH)
#   MIREL_RELEASE_MONTH_YEAR  "December 2026"
#   MIREL_RELEASE_RFC2822     "Wed, 16 Dec 2026 00:00:00 +0000"
string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" _ "${MIREL_RELEASE_DATE}")
if(NOT CMAKE_MATCH_0)
  message(FATAL_ERROR "MIREL_RELEASE_DATE must read YYYY-MM-DD, not '${MIREL_RELEASE_DATE}'")
endif()
math(EXPR _y "${CMAKE_MATCH_1}")
math(EXPR _m "${CMAKE_MATCH_2}")
math(EXPR _d "${CMAKE_MATCH_3}")
# Days since 1970-01-01 in the proleptic Gregorian calendar, counting years
# from March so that the leap day comes last.
if(_m LESS_EQUAL 2)
  math(EXPR _y "${_y} - 1")
endif()
math(EXPR _era "${_y} / 400")
math(EXPR _yoe "${_y} - ${_era} * 400")
math(EXPR _mp "(${_m} + 9) % 12")
math(EXPR _doy "(153 * ${_mp} + 2) / 5 + ${_d} - 1")
math(EXPR _doe "${_yoe} * 365 + ${_yoe} / 4 - ${_yoe} / 100 + ${_doy}")
math(EXPR _days "${_era} * 146097 + ${_doe} - 719468")
math(EXPR MIREL_RELEASE_EPOCH "${_days} * 86400")

set(_months January February March April May June July August September October November December)
set(_weekdays Thu Fri Sat Sun Mon Tue Wed)  # 1970-01-01 was a Thursday
math(EXPR _mi "${_m} - 1")
math(EXPR _wi "${_days} % 7")
list(GET _months ${_mi} _month)
list(GET _weekdays ${_wi} _weekday)
string(SUBSTRING "${_month}" 0 3 _mon)
set(MIREL_RELEASE_MONTH_YEAR "${_month} ${CMAKE_MATCH_1}")
set(MIREL_RELEASE_RFC2822 "${_weekday}, ${CMAKE_MATCH_3} ${_mon} ${CMAKE_MATCH_1} 00:00:00 +0000")
