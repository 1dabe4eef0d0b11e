"""Every JSON reader of the module on a text that is empty or ends early: the message
names the position where reading stopped, line and column both counted from 1 (column
1 where nothing of the line was read)."""

import pytest

import vornak

# Reader, the exception it raises, the prefix it puts before the reader's text, and the
# opening of one of its documents with the column of its last byte.
READERS = {
    "graph model": (vornak.CompiledModel.from_json, ValueError, "invalid graph model artifact: ",
                    '{"format":"vornak.graph-model","version":1', 42),
    "graph fit": (vornak.FitResult.from_json, ValueError, "invalid graph fit artifact: ",
                  '{"format":"vornak.graph-fit","version":2', 40),
    "structural model": (vornak.StructuralModel.from_json, vornak.StateSpaceError, "invalid parameter: ",
                         '{"format":"vornak.structural.model","version":1', 47),
    "structural fit": (vornak.StructuralFit.from_json, vornak.InferenceError, "invalid parameter: ",
                       '{"format":"vornak.structural","version":1', 41),
    "dynamic GLM": (vornak.DynamicGLMFit.from_json, vornak.InferenceError, "invalid configuration: ",
                    '{"version":1', 12),
}

# (text, message after the prefix) from a reader's opening and its last column.
ENDINGS = {
    "empty": lambda opening, last: ("", "EOF while parsing a value at line 1 column 1"),
    "white space": lambda opening, last: ("  \n", "EOF while parsing a value at line 2 column 1"),
    "inside the object": lambda opening, last: (opening, f"EOF while parsing an object at line 1 column {last}"),
    "after a line break": lambda opening, last: (opening + ",\n", "EOF while parsing an object at line 2 column 1"),
    "before a value": lambda opening, last: ('{"version":', "EOF while parsing a value at line 1 column 11"),
    "inside a list": lambda opening, last: ("[\n\n", "EOF while parsing a list at line 3 column 1"),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("reader", list(READERS))
def test_positions_of_a_text_that_ends_early(reader, ending):
    read, raised, prefix, opening, last = READERS[reader]
    text, message = ENDINGS[ending](opening, last)
    with pytest.raises(raised) as info:
        read(text)
    assert type(info.value) is raised
    assert str(info.value) == prefix + message
