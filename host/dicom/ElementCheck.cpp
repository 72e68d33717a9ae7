/*
 * Sorts each declared element into one outcome: missing, empty, checked by its own items, or
 * invalid. The order of the tests matters, since emptiness must be ruled out before validity is
 * judged, or a legally empty attribute would be reported as code 2. A sequence without items falls
 * through to the ordinary validity test.
 */
#include "host/dicom/ElementCheck.h"

#include "host/dicom/ElementBase.h"
#include "host/dicom/ErrorRecorder.h"
#include "host/dicom/SequenceBase.h"

namespace Ostrelan::Dicom::detail
{
	void checkElements(const std::vector<ElementBase*>& elements, bool skipMissing, ErrorRecorder& recorder,
					   const std::string& suffix)
	{
		for (ElementBase* element : elements)
		{
			const std::string tagText = element->tag().toString() + " " + element->tagName();
			auto* sequence = dynamic_cast<SequenceBase*>(element);
			if (!element->exists())
			{
				if (!skipMissing && element->isMandatory())
					recorder.registerError(Error(1, 0, "Missing mandatory element: " + tagText + suffix, element->tag()));
			}
			else if (element->isEmpty())
				continue;
			else if (sequence && sequence->size() > 0)
				sequence->checkErrors(skipMissing);
			else if (!element->isValid())
				recorder.registerError(Error(
					2, 0, "Element has invalid value: " + tagText + " (" + element->valueString() + ")" + suffix, element->tag()));
		}
	}
}
