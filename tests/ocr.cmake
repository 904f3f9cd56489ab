# Text recognition and searchable PDFs (folder ocr/): pages made here with
# text in CJK and Latin fonts, recognised with Debian's Tesseract models,
# written as PDF with the text layer, read back with Poppler's pdftotext.
if(NOT TARGET pelorin_ocr OR NOT TARGET escl_core)
  return()
endif()
pelorin_add_test(test_ocr test_ocr.cpp LIBS pelorin_ocr escl_core LABELS ocr TIMEOUT 600)
